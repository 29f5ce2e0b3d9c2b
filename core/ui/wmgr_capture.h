#pragma once
// Screenshots and movies of the window manager's windows.
//
// Both are capture handlers: objects of wmgr_capture_handler that wmgr_add_capture (core/ui/wmgr_frame.h) attaches
// to a window. At the end of each of the window's frames the window manager asks every attached handler whether
// it wants the frame, reads the frame back from the graphics device asynchronously and hands the pixels to the
// handler on a pool worker when they arrive.
//
// A screenshot is one frame written as a PNG file with every alpha byte 255. A movie is a small pipeline: the main
// thread picks the frames (at most one per 1 / frames-per-second), pool workers turn each into YCbCr and compress
// it to JPEG (four compression tasks bound the memory and the frames in flight), and one writer thread ("Movie
// writer") puts the frames into a Motion-JPEG AVI file in the order they were captured. Only one movie runs at a
// time: the active capture handler is set exactly while one is recorded.
//
// Paths: a relative screenshot or movie name is relative to the working folder. A movie without a name is written
// as "Output/screenshots/Corvida Installer - <date and time>.avi".
//
// Failures: a file that cannot be written loses that capture only. It is logged with its reason, and the caller
// learns it through the completion (wmgr_capture_done) it may pass.
//
// Threads: everything here is for the main thread, except the handler slots that say otherwise and the
// completions, which run on pool workers.

#include "core/gfx/gfx_format.h"
#include "core/thread/UTL_continuation.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class corvida_window;

// One frame as the graphics device read it back: rows packed top first, 4 bytes a pixel. Valid only during the
// capture_frame call it is handed to.
struct wmgr_captured_image {
    gfx_render_surface_format format = gfx_render_surface_format::none;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t byte_size = 0;
    const uint8_t* pixels = nullptr;
};

// What became of a screenshot or a movie once it has finished.
struct wmgr_capture_result {
    bool written = false; // every file was written whole
    std::vector<std::string> paths; // the files written (a movie that outgrew one file has several)
    std::string error; // why not, empty when written
};

// Called once on a pool worker when a screenshot or movie has finished, written or not.
using wmgr_capture_done = std::function<void(const wmgr_capture_result& result)>;

// The interface a window's capture entry serves. Slots in the order the window manager calls them.
class wmgr_capture_handler {
public:
    virtual ~wmgr_capture_handler() = default;

    // Once, when the handler is attached: how many frames the device's capture can hold in flight and the byte
    // size of one captured frame. Main thread.
    virtual void prepare(int32_t frame_buffer_count, uint64_t frame_byte_size) = 0;
    // At the end of each of the window's frames: a context for this frame, or null to skip it. Main thread.
    virtual void* start_capture() = 0;
    // The pixels of a frame for which start_capture gave a context. Pool worker; two calls of one handler may run
    // at the same time. The window's capture group is held until the call returns; a handler that goes on working
    // asynchronously takes a reference of its own.
    virtual void capture_frame(
        const wmgr_captured_image& image, int32_t frame_number, void* context, UTL_continuation_group* window_group)
        = 0;
    // A frame for which start_capture gave a context but that the device could not read back (it dropped it).
    // Main thread. The context is the handler's again.
    virtual void drop_frame(void* context) { (void)context; }
    // After the frame was captured, to draw on the window only (the 2D projection is the window's pixels).
    virtual void annotate(int32_t width, int32_t height)
    {
        (void)width;
        (void)height;
    }
    // Once, after the last frame for the handler has been handed over. From here the handler owns itself: it
    // deletes itself, at once or when its remaining work (holding a reference to the group it is given) is done.
    // Any thread.
    virtual void finish(UTL_group_handle window_group) = 0;
};

// ---- Screenshots ----

// Writes the next frame of the window (the main window when null) to path with ".png" appended unless it ends
// with it; the path's folder is created when it is missing (one level). Answers the path that will be written;
// empty (and on_done told at once) when there is no such window. on_done, when given, runs on a pool worker once
// the file is written or has failed, also when no frame could be captured. Main thread.
std::string take_window_screenshot(
    const std::string& path, corvida_window* window = nullptr, wmgr_capture_done on_done = {});

// True while any screenshot is pending: from take_window_screenshot until its file is written or has failed.
// Any thread.
bool screenshot_in_progress();

// ---- Movies ----

// The settings the next movie starts with (one process-wide record; main thread). The width and height asked
// for are written back as the movie's real size when it starts.
struct qtim_movie_settings {
    float frames_per_second = 20.0f;
    int32_t width = 0;
    int32_t height = 0;
    int32_t quality_level = 2; // JPEG quality 45 x level + 10, within 10..100
    int32_t frame_step = 1; // frames per second / frame step is the interval between captured frames
};
qtim_movie_settings& qtim_get_movie_settings();

// Starts a movie of the main window unless one is being recorded (then nothing happens). An empty file name asks
// for the generated name; a given one gets ".avi" appended unless it ends with it. on_done, when given, runs on a
// pool worker once the movie's files are closed. Main thread.
void qtim_start_recording(qtim_movie_settings& settings, const std::string& file_name, wmgr_capture_done on_done = {});

// Stops the movie being recorded, if any: no further frames are captured; the frames already captured are
// compressed and written and the file closed asynchronously, and wmgr_capture_active() stays true until that is
// done. Main thread.
void wmgr_stop_capture();

// Completes every pending capture of every window and waits, helping queued work, until all of them are done
// (the movie's file closed, the screenshots written). Shutdown and the test automation. Main thread.
void wmgr_finish_captures();

// The path with the extension appended unless it already ends with it (byte for byte, so ".PNG" gets ".png"
// appended); the path's folder is then created when it is not empty, not "./" and missing (one level; a failure
// is left to the write that follows).
std::string capture_path_with_extension(const std::string& path, std::string_view extension);

// ---- The rules, for their callers and tests ----

// The movie's size for a requested width on a window of window_width x window_height: the width at least 32 and
// at most the window's, even; the height in the window's proportion, even, at most the window's.
struct qtim_movie_size {
    int32_t width = 0;
    int32_t height = 0;
};
qtim_movie_size qtim_movie_size_for(int32_t requested_width, int32_t window_width, int32_t window_height);

// clamp(level x 45 + 10, 10, 100).
int32_t qtim_jpeg_quality(int32_t quality_level);

// BGRA (byte 0 blue) to three bytes Y, Cb, Cr a pixel, with 8-bit fixed-point weights.
void qtim_bgra_to_ycbcr(const uint8_t* bgra, size_t pixel_count, uint8_t* ycbcr);

// The name part of generated movie names.
inline constexpr std::string_view qtim_movie_name_part = "Corvida Installer";
// The folder of generated movie names.
inline constexpr std::string_view qtim_movie_folder = "Output/screenshots/";

// The generated movie name for the local time: "Output/screenshots/Corvida Installer - 2026-12-14 10.30.00.avi"
// for attempt 0, with " <attempt>" before ".avi" from attempt 1 on.
std::string qtim_generated_movie_path(const std::tm& local_time, int32_t attempt);

// ---- What the command line's capture commands call ----
// The program's start-up copies these into the command line's capture services (capture_active is
// wmgr_capture_active, stop_capture is wmgr_stop_capture).

// The main window's window-manager bounds (left, bottom, right, top); false without a window.
bool wmgr_cli_main_window_bounds(float& left, float& bottom, float& right, float& top);
// Sets the movie settings' width and height and starts a movie (an empty name: the generated one).
void wmgr_cli_start_recording(const std::string& name, int width, int height);
// Helps queued work until the capture being stopped has ended.
void wmgr_cli_help_queued_work();
// Screenshots of the windows that show the program's normal visuals: of the main window alone when it is the
// only one, else of each such window with " (<index>)" after the name. An empty name is "cli_screenshot".
// Answers the files that will be written, or none with the reason in error (there is no window). done(path,
// written, reason) runs once for each of them, on a pool worker (or at once when it cannot be taken), when the
// file is written or has failed.
using wmgr_cli_screenshot_done = std::function<void(const std::string& path, bool written, const std::string& reason)>;
std::vector<std::string> wmgr_cli_take_screenshot(
    const std::string& name, wmgr_cli_screenshot_done done, std::string& error);
