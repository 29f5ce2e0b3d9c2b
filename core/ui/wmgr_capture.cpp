// Screenshots and movies: the two capture handlers, the movie recorder with its compression tasks and writer
// thread, finishing captures, and what the command line's capture commands call.
//
// Index:
//   paths and the pure rules
//   screenshots: screenshot_handler, take_window_screenshot
//   movies: video_compress_task, movie_recorder, the writer thread, movie_handler, start and stop
//   finishing every capture
//   the command line's capture commands

#include "core/ui/wmgr_capture.h"

#include "core/TEX/TEX_image.h"
#include "core/TEX/TEX_movie.h"
#include "core/TEX/TEX_readers.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_transfer.h"
#include "core/thread/light_semaphore.h"
#include "core/ui/ktim.h"
#include "core/ui/window_placement.h"
#include "core/ui/wmgr.h"
#include "core/ui/wmgr_frame.h"
#include "core/ui/worker_threads.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

// ---- Paths and the pure rules ----

std::string capture_path_with_extension(const std::string& path, std::string_view extension)
{
    std::string result = path;
    if (result.size() < extension.size()
        || result.compare(result.size() - extension.size(), extension.size(), extension.data(), extension.size()) != 0)
        result.append(extension);
    const std::string folder = FILE_get_dir_part(result);
    // One level only; a folder that cannot be made shows up as the write's own failure.
    if (!folder.empty() && folder != "./" && !FILE_is_dir(folder))
        (void)FILE_create_dir(folder);
    return result;
}

qtim_movie_size qtim_movie_size_for(int32_t requested_width, int32_t window_width, int32_t window_height)
{
    int32_t width = requested_width < 32 ? 32 : std::min(requested_width, window_width);
    width = (width + 1) & ~1;
    qtim_movie_size size;
    size.width = std::min(width, window_width);
    const int32_t height = window_width > 0
        ? static_cast<int32_t>((static_cast<int64_t>(width) * window_height / window_width + 1) & ~int64_t { 1 })
        : 0;
    size.height = std::min(height, window_height);
    return size;
}

int32_t qtim_jpeg_quality(int32_t quality_level)
{
    const int64_t quality = int64_t { quality_level } * 45 + 10;
    return static_cast<int32_t>(std::clamp<int64_t>(quality, 10, 100));
}

void qtim_bgra_to_ycbcr(const uint8_t* bgra, size_t pixel_count, uint8_t* ycbcr)
{
    for (size_t i = 0; i < pixel_count; ++i, bgra += 4, ycbcr += 3) {
        const int32_t b = bgra[0];
        const int32_t g = bgra[1];
        const int32_t r = bgra[2];
        ycbcr[0] = static_cast<uint8_t>((77 * r + 150 * g + 29 * b) >> 8);
        ycbcr[1] = static_cast<uint8_t>(((128 * b - 84 * g - 43 * r) >> 8) + 128);
        ycbcr[2] = static_cast<uint8_t>(((128 * r - 107 * g - 20 * b) >> 8) + 128);
    }
}

std::string qtim_generated_movie_path(const std::tm& local_time, int32_t attempt)
{
    char stamp[64] = {};
    if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %X", &local_time) == 0)
        stamp[0] = 0;
    std::string when = stamp;
    std::replace(when.begin(), when.end(), ':', '.');
    std::string path(qtim_movie_folder);
    path.append(qtim_movie_name_part).append(" - ").append(when);
    if (attempt > 0)
        path.append(" ").append(std::to_string(attempt));
    path.append(".avi");
    return path;
}

namespace {

// Why a file could not be written, as far as it can be told from outside the writer.
std::string png_failure_reason(const std::string& path)
{
    const std::string folder = FILE_get_dir_part(path);
    if (!folder.empty() && !FILE_is_dir(folder))
        return "its folder " + folder + " does not exist and could not be created";
    return "the PNG file could not be written (the log gives the writer's reason)";
}

// ---- Screenshots ----

// Screenshots pending anywhere: from their handler's construction to its destruction, which follows the write
// or the end of a capture that got no frame. Falling in the destructor makes it fall exactly once per screenshot.
std::atomic<int32_t> s_screenshots { 0 };

class screenshot_handler final : public wmgr_capture_handler {
public:
    screenshot_handler(std::string path, wmgr_capture_done on_done)
        : m_path(std::move(path))
        , m_on_done(std::move(on_done))
    {
        s_screenshots.fetch_add(1);
    }

    ~screenshot_handler() override
    {
        if (!m_captured) {
            m_result.error = "no frame was captured";
            debug_log_printf(2, "WMG", "Screenshot %s not written: %s\n", m_path.c_str(), m_result.error.c_str());
        }
        if (m_on_done)
            m_on_done(m_result);
        s_screenshots.fetch_sub(1);
    }

    void prepare(int32_t, uint64_t) override { }

    // Every frame is wanted: the first one after attaching is the screenshot.
    void* start_capture() override { return this; }

    void capture_frame(const wmgr_captured_image& image, int32_t, void*, UTL_continuation_group*) override
    {
        m_captured = true;
        gfx_render_surface_format format = image.format;
        switch (format) {
        case gfx_render_surface_format::depth32f:
        case gfx_render_surface_format::depth24_stencil8:
        case gfx_render_surface_format::depth32f_stencil8:
        case gfx_render_surface_format::bridge_rgba:
        case gfx_render_surface_format::bridge_srgba:
            if (gfx_logical_device* device = gfx_get_current_device())
                format
                    = static_cast<gfx_render_surface_format>(device->map_render_format(static_cast<uint8_t>(format)));
            break;
        default:
            break;
        }
        if (image.pixels == nullptr || image.width == 0 || image.height == 0) {
            fail("the captured frame is empty");
            return;
        }
        std::vector<uint8_t> pixels(image.pixels, image.pixels + image.byte_size);
        if (has_alpha(format)) {
            // Whatever the window's alpha holds, the file is opaque.
            for (size_t i = 3; i < pixels.size(); i += 4)
                pixels[i] = 255;
        }
        TEX_image_info info;
        info.format = format;
        info.width = static_cast<int32_t>(image.width);
        info.height = static_cast<int32_t>(image.height);
        const uint64_t row_bytes = uint64_t { image.width } * 4;
        const uint64_t stride = image.byte_size / image.height;
        info.row_padding = stride > row_bytes ? static_cast<int32_t>(stride - row_bytes) : 0;
        if (!TEX_write_png(m_path, info, pixels.data(), false)) {
            fail(png_failure_reason(m_path));
            return;
        }
        std::string full_path = m_path;
        make_full_path(full_path);
        m_result.written = true;
        m_result.paths.push_back(full_path);
        debug_log_printf(1, "WMG", "Screenshot written: %s\n", full_path.c_str());
    }

    void finish(UTL_group_handle) override { delete this; }

private:
    // The formats with an alpha channel.
    static bool has_alpha(gfx_render_surface_format format)
    {
        static constexpr uint8_t with_alpha[]
            = { 10, 11, 13, 14, 20, 30, 31, 32, 34, 36, 44, 45, 47, 48, 49, 51, 52, 53, 66, 67, 70, 71 };
        return std::find(std::begin(with_alpha), std::end(with_alpha), static_cast<uint8_t>(format))
            != std::end(with_alpha);
    }

    void fail(const std::string& reason)
    {
        m_result.written = false;
        m_result.error = reason;
        debug_log_printf(3, "WMG", "Screenshot %s not written: %s\n", m_path.c_str(), reason.c_str());
    }

    std::string m_path;
    wmgr_capture_done m_on_done;
    // Written by capture_frame on a pool worker; read by the destructor, which runs after it (the entry's group
    // orders them).
    wmgr_capture_result m_result;
    bool m_captured = false;
};

} // namespace

bool screenshot_in_progress() { return s_screenshots.load() > 0; }

std::string take_window_screenshot(const std::string& path, corvida_window* window, wmgr_capture_done on_done)
{
    job_system_check_main_thread("take_window_screenshot");
    if (!window)
        window = wmgr_main_window();
    if (!window) {
        debug_log_printf(2, "WMG", "Screenshot %s not taken: there is no window\n", path.c_str());
        if (on_done)
            on_done(wmgr_capture_result { false, {}, "there is no window" });
        return {};
    }
    std::string file = capture_path_with_extension(path, ".png");
    wmgr_add_capture(window, std::make_unique<screenshot_handler>(file, std::move(on_done)), 0, 0, 1);
    return file;
}

// ---- Movies ----

namespace {

class movie_recorder;

// The queue markers of the writer thread: the flush marker only wakes it, the end marker ends it.
resume_base s_flush_marker;
resume_base s_end_marker;

// Frames are taken at most once per interval; the time since the last captured frame, main thread only.
float s_accumulator = 0.0f;

// The handler of the movie being recorded, or null.
std::atomic<wmgr_capture_handler*> s_handler { nullptr };

// One frame's compression: its buffers are allocated once per recording and the task goes round free queue ->
// capture -> pool -> finished queue -> writer -> free queue.
class video_compress_task final : public UTL_pool_task {
public:
    enum state_t : int32_t { idle = 0, waiting = 1, compressed = 2 };

    video_compress_task(int32_t width, int32_t height, int32_t quality, uint64_t input_bytes)
        : m_encoder(jpeg_frame_encoder_create(width, height, quality, 1))
        , m_input(static_cast<size_t>(input_bytes))
        , m_ycbcr(size_t(width) * size_t(height) * 3 + 2)
        , m_jpeg(size_t(width) * size_t(height) * 3)
        , m_input_size(width * height * 4)
        , m_jpeg_capacity(width * height * 3)
    {
    }

    bool run() override
    {
        const size_t pixels = std::min(static_cast<size_t>(m_input_size), m_input.size()) / 4;
        qtim_bgra_to_ycbcr(m_input.data(), pixels, m_ycbcr.data());
        // 0 is a frame that did not fit: the movie skips it.
        m_compressed_size = m_encoder ? m_encoder->encode(m_ycbcr.data(), m_jpeg.data()) : 0;
        m_state.store(compressed);
        task_queue_push_back(m_post_to, this); // the writer's from here
        return false;
    }
    const char* name() const override { return "Video Compression"; }

    jpeg_frame_encoder_handle m_encoder;
    std::vector<uint8_t> m_input;
    std::vector<uint8_t> m_ycbcr;
    std::vector<uint8_t> m_jpeg;
    int32_t m_input_size = 0;
    int32_t m_jpeg_capacity = 0;
    int32_t m_compressed_size = -1;
    int32_t m_frame_number = 0;
    task_queue* m_post_to = nullptr; // not owned
    std::atomic<int32_t> m_state { idle };
    UTL_group_handle m_in_flight; // held while the frame is on its way to the file
};

class movie_recorder {
public:
    movie_recorder(std::string file_name, int32_t width, int32_t height, float frames_per_second)
        : m_file_name(std::move(file_name))
        , m_width(width)
        , m_height(height)
        , m_frames_per_second(frames_per_second)
        , m_free(task_queue_create())
        , m_finished(task_queue_create())
        , m_in_flight(UTL_continuation_group::create())
        , m_writer_group(UTL_continuation_group::create())
    {
    }
    ~movie_recorder()
    {
        task_queue_destroy(m_free);
        task_queue_destroy(m_finished);
    }
    movie_recorder(const movie_recorder&) = delete;
    movie_recorder& operator=(const movie_recorder&) = delete;

    std::string m_file_name; // empty: the generated name
    int32_t m_width = 0;
    int32_t m_height = 0;
    double m_frames_per_second = 20.0;
    std::vector<std::unique_ptr<video_compress_task>> m_tasks;
    task_queue* m_free = nullptr; // owned
    task_queue* m_finished = nullptr; // owned
    std::atomic<int32_t> m_frame_count { 0 }; // frames handed to compression
    UTL_group_handle m_in_flight;
    UTL_group_handle m_writer_group;
    UTL_group_handle m_writer_reference; // the writer thread's, dropped when it ends
    UTL_thread_handle m_writer_thread = nullptr;
    UTL_thread_handle m_writer_thread2 = nullptr;
    uint32_t m_writer_thread_id = 0;
    // Written by the writer thread only; read after it has been joined.
    wmgr_capture_result m_result;
};

// The output path of a movie (absolute against the base folder): the given name with ".avi", or the first
// generated name that names no file yet.
std::string movie_output_path(const std::string& file_name)
{
    std::string path;
    if (!file_name.empty()) {
        path = capture_path_with_extension(file_name, ".avi");
    } else {
        const std::time_t now = std::time(nullptr);
        std::tm local {};
        localtime_r(&now, &local);
        for (int32_t attempt = 0;; ++attempt) {
            path = qtim_generated_movie_path(local, attempt);
            if (!FILE_is_file(path))
                break;
        }
        // The default folder lies two levels down; a fresh machine has neither.
        (void)FILE_create_dir_tree(FILE_get_dir_part(path));
    }
    make_full_path(path);
    return path;
}

void movie_failed(movie_recorder& recorder, const std::string& path, const char* what, int32_t error)
{
    recorder.m_result.written = false;
    if (recorder.m_result.error.empty())
        recorder.m_result.error = std::string(what) + ": " + std::strerror(error);
    debug_log_printf(
        3, "WMG", "Movie %s: %s: %s (errno %d)\n", path.c_str(), what, std::strerror(error), static_cast<int>(error));
}

uint32_t movie_writer_main(void* parameter)
{
    UTL_set_thread_name("Movie writer");
    auto* recorder = static_cast<movie_recorder*>(parameter);
    const std::string path = movie_output_path(recorder->m_file_name);
    int32_t error = 0;
    std::unique_ptr<avi_movie> movie
        = avi_movie::open(path, recorder->m_width, recorder->m_height, float(recorder->m_frames_per_second), error);
    if (!movie)
        movie_failed(*recorder, path, "cannot create the movie file", error);
    else
        recorder->m_result.written = true;

    // Frames arrive in the order their compression ended; they go into the file in the order they were captured.
    std::vector<video_compress_task*> slots(recorder->m_tasks.size(), nullptr);
    int32_t next_frame = 0;
    const auto write_ready = [&] {
        for (;;) {
            auto found = std::find_if(slots.begin(), slots.end(),
                [&](video_compress_task* task) { return task && task->m_frame_number == next_frame; });
            if (found == slots.end())
                return;
            video_compress_task* task = std::exchange(*found, nullptr);
            if (movie) {
                const int32_t result = movie->add_frame(task->m_jpeg.data(), std::max(task->m_compressed_size, 0));
                if (result != 0) {
                    movie_failed(*recorder, path, "cannot write the movie", result);
                    (void)movie->close();
                    recorder->m_result.paths = movie->paths();
                    movie.reset(); // nothing more is written
                }
            }
            task->m_state.store(video_compress_task::idle);
            task->m_in_flight.reset();
            task_queue_push_back(recorder->m_free, task);
            ++next_frame;
        }
    };
    for (;;) {
        resume_base* entry = task_queue_pop(recorder->m_finished, light_semaphore_infinite);
        const bool end = entry == &s_end_marker;
        if (entry && entry != &s_flush_marker && !end) {
            auto empty = std::find(slots.begin(), slots.end(), nullptr);
            UTL_ASSERT(empty != slots.end());
            *empty = static_cast<video_compress_task*>(static_cast<UTL_pool_task*>(entry));
        }
        write_ready();
        if (end)
            break;
    }
    if (movie) {
        error = movie->close();
        recorder->m_result.paths = movie->paths();
        if (error != 0)
            movie_failed(*recorder, path, "cannot finish the movie file", error);
        else
            debug_log_printf(1, "WMG", "Movie written: %s (%d frames)\n", path.c_str(), next_frame);
    }
    recorder->m_writer_reference.reset();
    return 0;
}

class movie_handler final : public wmgr_capture_handler {
public:
    movie_handler(int32_t quality, std::unique_ptr<movie_recorder> recorder, wmgr_capture_done on_done)
        : m_quality(quality)
        , m_recorder(std::move(recorder))
        , m_on_done(std::move(on_done))
    {
    }

    void prepare(int32_t frame_buffer_count, uint64_t frame_byte_size) override
    {
        movie_recorder& recorder = *m_recorder;
        for (int32_t i = 0; i < frame_buffer_count; ++i) {
            auto task = std::make_unique<video_compress_task>(
                recorder.m_width, recorder.m_height, m_quality, frame_byte_size);
            task_queue_push_back(recorder.m_free, task.get());
            recorder.m_tasks.push_back(std::move(task));
        }
        recorder.m_writer_reference = recorder.m_writer_group;
        UTL_spawn_thread(&movie_writer_main, &recorder, &recorder.m_writer_thread, &recorder.m_writer_thread_id,
            &recorder.m_writer_thread2, false);
    }

    void* start_capture() override
    {
        s_accumulator += get_ktim().clamped_frame_time();
        const qtim_movie_settings& settings = qtim_get_movie_settings();
        const float interval = settings.frames_per_second > 0.0f
            ? static_cast<float>(settings.frame_step) / settings.frames_per_second
            : 0.0f;
        if (s_accumulator < interval)
            return nullptr;
        // All four tasks busy: this frame is skipped and the next one tries again.
        resume_base* task = task_queue_pop(m_recorder->m_free, 0);
        if (!task)
            return nullptr;
        s_accumulator = 0.0f;
        return static_cast<UTL_pool_task*>(task);
    }

    void drop_frame(void* context) override
    {
        task_queue_push_back(m_recorder->m_free, static_cast<UTL_pool_task*>(context));
    }

    void capture_frame(
        const wmgr_captured_image& image, int32_t frame_number, void* context, UTL_continuation_group*) override
    {
        auto* task = static_cast<video_compress_task*>(static_cast<UTL_pool_task*>(context));
        const size_t bytes = std::min(static_cast<size_t>(image.byte_size), task->m_input.size());
        if (image.pixels)
            std::memcpy(task->m_input.data(), image.pixels, bytes);
        // The window numbers the frames it captures, in the order they were drawn and without gaps. Hand-overs
        // of two frames may run at once on two workers and finish in either order; a number taken here would
        // let the later frame overtake the earlier one in the file.
        task->m_frame_number = frame_number;
        m_recorder->m_frame_count.fetch_add(1);
        task->m_in_flight = m_recorder->m_in_flight;
        task->m_post_to = m_recorder->m_finished;
        task->m_state.store(video_compress_task::waiting);
        UTL_pool_task::submit(get_thread_pool(), task, 0);
    }

    void finish(UTL_group_handle window_group) override
    {
        movie_recorder& recorder = *m_recorder;
        // The clean-up waits for the writer; meanwhile the window's group (or the finishing caller's) is held.
        UTL_group_handle finishing = UTL_continuation_group::create();
        finishing->add_continuation(gfx_make_function_continuation(
            [this, window_group]() mutable {
                clean_up();
                window_group.reset();
            },
            job_system::background_back));
        recorder.m_writer_group->add_continuation(finishing->make_continuation());
        finishing.reset();
        // Once every frame handed to compression is in the file, the writer is told to end.
        recorder.m_in_flight->add_continuation(gfx_make_function_continuation(
            [&recorder] {
                task_queue_push_back(recorder.m_finished, &s_end_marker);
                recorder.m_writer_group.reset();
            },
            job_system::run_inline));
        task_queue_push_back(recorder.m_finished, &s_flush_marker);
        recorder.m_in_flight.reset();
    }

private:
    void clean_up()
    {
        if (m_recorder->m_writer_thread)
            (void)UTL_join_thread(&m_recorder->m_writer_thread);
        wmgr_capture_result result = std::move(m_recorder->m_result);
        if (m_recorder->m_tasks.empty() && result.error.empty())
            result.error = "the movie never started";
        m_recorder.reset();
        if (m_on_done)
            m_on_done(result);
        wmgr_capture_handler* expected = this;
        if (!s_handler.compare_exchange_strong(expected, nullptr))
            assert_failed("s_handler == this", __FILE__, __LINE__);
        delete this;
    }

    int32_t m_quality = 100;
    std::unique_ptr<movie_recorder> m_recorder;
    wmgr_capture_done m_on_done;
};

} // namespace

bool wmgr_capture_active() { return s_handler.load() != nullptr; }

qtim_movie_settings& qtim_get_movie_settings()
{
    static qtim_movie_settings settings;
    return settings;
}

void qtim_start_recording(qtim_movie_settings& settings, const std::string& file_name, wmgr_capture_done on_done)
{
    job_system_check_main_thread("qtim_start_recording");
    if (s_handler.load())
        return;
    corvida_window* window = wmgr_main_window();
    if (!window || window->m_width <= 0 || window->m_height <= 0) {
        debug_log_printf(2, "WMG", "Movie not started: there is no main window to record\n");
        if (on_done)
            on_done(wmgr_capture_result { false, {}, "there is no main window to record" });
        return;
    }
    const qtim_movie_size size = qtim_movie_size_for(settings.width, window->m_width, window->m_height);
    settings.width = size.width;
    settings.height = size.height;
    const int32_t quality = qtim_jpeg_quality(settings.quality_level);
    auto recorder = std::make_unique<movie_recorder>(file_name, size.width, size.height, settings.frames_per_second);
    auto handler = std::make_unique<movie_handler>(quality, std::move(recorder), std::move(on_done));
    wmgr_capture_handler* expected = nullptr;
    if (!s_handler.compare_exchange_strong(expected, handler.get()))
        assert_failed("s_handler == nullptr", __FILE__, __LINE__);
    wmgr_add_capture(window, std::move(handler), size.width, size.height, 4);
}

void wmgr_stop_capture()
{
    job_system_check_main_thread("wmgr_stop_capture");
    wmgr_capture_handler* active = s_handler.load();
    corvida_window* window = wmgr_main_window();
    if (!active || !window)
        return;
    auto found = std::find_if(window->m_captures.begin(), window->m_captures.end(),
        [&](const wmgr_capture_entry& entry) { return entry.m_handler == active; });
    if (found == window->m_captures.end())
        return; // already finishing (a rebuilt framebuffer ended it)
    wmgr_capture_entry entry = std::move(*found);
    window->m_captures.erase(found);
    entry.m_continuous = false;
    wmgr_finish_capture_entry(window, std::move(entry));
}

// ---- Finishing every capture ----

void wmgr_finish_captures()
{
    job_system_check_main_thread("wmgr_finish_captures");
    UTL_group_handle master = UTL_continuation_group::create();
    for (int32_t index = 0; index < wmgr_window_count(); ++index) {
        corvida_window* window = wmgr_get_window(index);
        if (window->m_group)
            UTL_drain_until_group_done_and_release(std::move(window->m_group));
        window->m_group = UTL_continuation_group::create();
        std::vector<wmgr_capture_entry> entries = std::exchange(window->m_captures, {});
        // Handed the master group, a handler that finishes asynchronously (a movie) holds it until its file is
        // closed: the wait below covers that too.
        for (wmgr_capture_entry& entry : entries)
            wmgr_finish_capture_entry(window, std::move(entry), master);
    }
    UTL_drain_until_group_done_and_release(std::move(master));
}

// ---- The command line's capture commands ----

bool wmgr_cli_main_window_bounds(float& left, float& bottom, float& right, float& top)
{
    corvida_window* window = wmgr_main_window();
    if (!window)
        return false;
    wmgr_rect bounds;
    window->get_bounds(bounds);
    left = static_cast<float>(bounds.left);
    bottom = static_cast<float>(bounds.bottom);
    right = static_cast<float>(bounds.right);
    top = static_cast<float>(bounds.top);
    return true;
}

void wmgr_cli_start_recording(const std::string& name, int width, int height)
{
    qtim_movie_settings& settings = qtim_get_movie_settings();
    settings.width = width;
    settings.height = height;
    qtim_start_recording(settings, name);
}

void wmgr_cli_help_queued_work()
{
    drain_until([] { return !wmgr_capture_active(); });
}

std::vector<std::string> wmgr_cli_take_screenshot(
    const std::string& name, wmgr_cli_screenshot_done done, std::string& error)
{
    const std::string base = name.empty() ? std::string("cli_screenshot") : name;
    if (!wmgr_main_window()) {
        error = "there is no window";
        return {};
    }
    bool other_visuals = false;
    for (int32_t index = 1; index < wmgr_window_count(); ++index)
        other_visuals = other_visuals || wmgr_get_window(index)->get_usage() == wmgr_usage_normal_visuals;
    std::vector<std::string> paths;
    const auto take = [&](const std::string& file, corvida_window* window) {
        // The file's name as the writer will make it, for what the caller is told.
        const std::string path = capture_path_with_extension(file, ".png");
        paths.push_back(path);
        take_window_screenshot(file, window, [done, path](const wmgr_capture_result& result) {
            if (done)
                done(result.paths.empty() ? path : result.paths.front(), result.written, result.error);
        });
    };
    if (!other_visuals) {
        take(base, nullptr);
        return paths;
    }
    for (int32_t index = 0; index < wmgr_window_count(); ++index) {
        corvida_window* window = wmgr_get_window(index);
        if (window->get_usage() == wmgr_usage_normal_visuals)
            take(base + " (" + std::to_string(index) + ")", window);
    }
    return paths;
}
