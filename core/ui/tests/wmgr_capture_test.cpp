// Screenshots and movies of a headless window on the shared lavapipe device, written into the test's own working
// folder: the PNG's pixels against what was drawn, the AVI read back chunk by chunk with its JPEG frames decoded,
// the counter of pending screenshots, failures reported to the caller, and the rules (sizes, quality, colour
// conversion, names) on their own.

#include "core/TEX/TEX_readers.h"
#include "core/files/kmap.h"
#include "core/ui/tests/wmgr_capture_fixture.h"
#include "tools/testing/wait_for.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// ---- Reading what was written ----

struct rgba {
    int r, g, b, a;
};

// The decoded screenshot, stored row by row. read_png fills pixels with width times height
// entries, and at() relies on that count.
struct png_picture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<rgba> pixels; // top row first
    // There is no bounds check, so x must lie in 0 to width - 1 and y in 0 to height - 1. In a
    // picture 64 wide, at(10, 10) reads entry 10 * 64 + 10 = 650.
    rgba at(int32_t x, int32_t y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// Gives nothing both when the file cannot be opened and when it does not decode, so a caller
// asserts on the result before reading any pixel.
std::optional<png_picture> read_png(const std::string& path)
{
    kmap_class file;
    if (file.open(path) == nullptr)
        return std::nullopt;
    uint8_t* bytes = nullptr;
    TEX_image_info info;
    if (!TEX_read_png(
            file, bytes, gfx_render_surface_format::rgba8, 0, false, TEX_png_alpha_fixed_mode, info, nullptr, false))
        return std::nullopt;
    png_picture picture;
    picture.width = info.width;
    picture.height = info.height;
    // The decoder was asked for rgba8, so pixel i starts at byte i * 4 with its channels in the
    // order of the rgba struct.
    for (int32_t i = 0; i < info.width * info.height; ++i)
        picture.pixels.push_back({ bytes[i * 4], bytes[i * 4 + 1], bytes[i * 4 + 2], bytes[i * 4 + 3] });
    // The decoder hands its buffer over to the caller. The pixels have been copied by now, and the
    // early returns above leave before there is a decoded picture to free.
    std::free(bytes);
    return picture;
}

// A file that cannot be opened yields an empty string rather than an error. read_avi then turns
// that down through its 12-byte minimum.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copies the bytes because a chunk field may sit at an unaligned offset. The value is taken in the
// host's byte order, which matches RIFF's little-endian fields on a little-endian machine. The
// caller must make sure that four bytes exist at the offset.
uint32_t u32_at(const std::string& bytes, size_t offset)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// An AVI file as a player reads it: the RIFF tree, the main and stream headers, the frames of the "movi" list in
// file order and the legacy index.
struct avi_file {
    // Set at the end of read_avi, and true just when no step left a problem. Tests assert it first
    // and print problem when it fails.
    bool valid = false;
    std::string problem;
    uint32_t total_frames = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string stream_type;
    std::string compression;
    std::vector<std::string> frames;
    uint32_t index_entries = 0;
};

// Reads the chunks between begin and end, calling itself for each LIST, and gathers what it finds
// at any depth into the same avi. Frames therefore come out in file order. Unknown chunk ids are
// stepped over.
void walk_chunks(const std::string& bytes, size_t begin, size_t end, avi_file& avi)
{
    size_t at = begin;
    // A chunk header takes 8 bytes, a four-character id and a size. Fewer bytes than that at the
    // end of a list are ignored.
    while (at + 8 <= end) {
        const std::string id = bytes.substr(at, 4);
        const uint32_t size = u32_at(bytes, at + 4);
        const size_t data = at + 8;
        // Checked before any payload is read, so the reads below stay inside the list. A problem
        // inside a nested list ends that level alone; the outer walk goes on, but the recorded
        // problem still makes the file invalid.
        if (data + size > end) {
            avi.problem = "chunk " + id + " runs past its list";
            return;
        }
        if (id == "LIST") {
            // A LIST payload opens with its own four-character type, so the nested chunks begin 4
            // bytes in. The type is not looked at.
            walk_chunks(bytes, data + 4, data + size, avi);
        } else if (id == "avih" && size >= 40) {
            // Offsets 16, 32 and 36 are the frame count, width and height of the main AVI header.
            // The last field ends at byte 40, hence the size condition.
            avi.total_frames = u32_at(bytes, data + 16);
            avi.width = u32_at(bytes, data + 32);
            avi.height = u32_at(bytes, data + 36);
        } else if (id == "strh" && size >= 8) {
            avi.stream_type = bytes.substr(data, 4);
        } else if (id == "strf" && size >= 20) {
            // For a video stream the format is a bitmap header whose compression code takes bytes
            // 16 to 19, so at least 20 bytes are needed.
            avi.compression = bytes.substr(data + 16, 4);
        } else if (id == "00dc") {
            avi.frames.push_back(bytes.substr(data, size));
        } else if (id == "idx1") {
            // An index entry takes 16 bytes, so a 64-byte index describes 4 frames.
            avi.index_entries = size / 16;
        }
        // RIFF pads a chunk of odd size with one byte that its size field leaves out. A 5-byte
        // payload moves the walk on by 6; without this, every chunk after an odd-sized JPEG would
        // be read one byte off.
        at = data + size + (size & 1);
    }
}

avi_file read_avi(const std::string& path)
{
    avi_file avi;
    const std::string bytes = read_file(path);
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "AVI ") != 0) {
        avi.problem = "not a RIFF AVI file";
        return avi;
    }
    // The size field leaves out the first 8 bytes, the "RIFF" id and the field itself. A writer
    // that does not fill in the final size when closing the movie is caught here.
    if (size_t(u32_at(bytes, 4)) + 8 != bytes.size()) {
        avi.problem = "the RIFF size is not the file's";
        return avi;
    }
    // The first chunk follows "RIFF", the size and "AVI ", 12 bytes in all.
    walk_chunks(bytes, 12, bytes.size(), avi);
    avi.valid = avi.problem.empty();
    return avi;
}

// The colour in the middle of a JPEG frame.
std::optional<rgba> jpeg_centre(const std::string& frame, int32_t& width, int32_t& height)
{
    kmap_class file;
    file.from_memory(frame.data(), frame.size());
    uint8_t* pixels = nullptr;
    TEX_image_info info;
    if (TEX_read_jpeg(pixels, file, true, info) == nullptr)
        return std::nullopt;
    width = info.width;
    height = info.height;
    // Pixels are three bytes each here, unlike the four of read_png. For a 64 x 48 frame the
    // centre is pixel 24 * 64 + 32 = 1568, at byte 4704.
    const size_t at = (size_t(info.height / 2) * size_t(info.width) + size_t(info.width / 2)) * 3;
    const rgba centre { pixels[at], pixels[at + 1], pixels[at + 2], 255 };
    std::free(pixels);
    return centre;
}

// Compares the three colour channels and leaves alpha out, so a test that cares about alpha has to
// check it separately.
bool near(const rgba& got, int r, int g, int b, int tolerance)
{
    return std::abs(got.r - r) <= tolerance && std::abs(got.g - g) <= tolerance && std::abs(got.b - b) <= tolerance;
}

std::string show(const rgba& c)
{
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ", "
        + std::to_string(c.a) + ")";
}

struct frame_size {
    int32_t width, height;
};

// Each frame of the movie is a JPEG whose centre has the colour given for it, within 8 a channel, and, when
// given, the size.
void expect_frame_centres(
    const avi_file& avi, const std::vector<std::array<int, 3>>& want, std::optional<frame_size> size = std::nullopt)
{
    // A failed assertion leaves this helper but not the test that called it. Stopping here also
    // keeps want[i] below within range.
    ASSERT_EQ(avi.frames.size(), want.size());
    for (size_t i = 0; i < avi.frames.size(); ++i) {
        SCOPED_TRACE(i);
        int32_t width = 0;
        int32_t height = 0;
        const std::optional<rgba> centre = jpeg_centre(avi.frames[i], width, height);
        ASSERT_TRUE(centre) << "frame " << i << " is not a JPEG";
        if (size) {
            EXPECT_EQ(width, size->width);
            EXPECT_EQ(height, size->height);
        }
        // JPEG is lossy, so the centre of a flat frame need not come back exact, while the test
        // colours lie far more than 8 apart.
        EXPECT_TRUE(near(*centre, want[i][0], want[i][1], want[i][2], 8)) << show(*centre);
    }
}

// Collects the completions, which arrive on pool workers.
struct results {
    std::mutex lock;
    std::vector<wmgr_capture_result> seen;

    // The returned function keeps a pointer to this object, so a results must outlive every
    // capture it was given to. The tests declare it first and wait for the captures to end before
    // they return.
    wmgr_capture_done callback()
    {
        return [this](const wmgr_capture_result& result) {
            std::lock_guard guard(lock);
            seen.push_back(result);
        };
    }
    // Takes the lock because it is polled while workers may still be adding. The tests read seen
    // directly once no completion is outstanding.
    size_t count()
    {
        std::lock_guard guard(lock);
        return seen.size();
    }
};

class wmgr_capture_test : public wmgr_capture_fixture { };

// Some of these colours have an alpha below 1. A screenshot that copied alpha would hold about 64
// for red and 128 for green, so the check for 255 tells a forced alpha from a copied one.
const frame_colour red { 1.0f, 0.0f, 0.0f, 0.25f };
const frame_colour green { 0.0f, 1.0f, 0.0f, 0.5f };
const frame_colour blue { 0.0f, 0.0f, 1.0f, 1.0f };
const frame_colour white { 1.0f, 1.0f, 1.0f, 1.0f };
const frame_colour black { 0.0f, 0.0f, 0.0f, 0.0f };
const frame_colour yellow { 1.0f, 1.0f, 0.0f, 1.0f };

// ---- The rules ----

TEST(wmgr_capture_rules, movie_sizes_quality_and_the_colour_conversion)
{
    struct size_case {
        int32_t requested, window_width, window_height, width, height;
    };
    // Widths below 32 become 32, those above the window's are cut to it, and odd ones go up to the
    // next even number. The height follows the window's shape: 858 * 720 / 1280 = 482.6 gives 482,
    // and 34 * 719 / 1279 = 19.1 gives 20, which fits dropping the fraction and then raising an
    // odd result to even.
    const size_case sizes[] = {
        { 20, 1280, 720, 32, 18 },
        { 857, 1280, 720, 858, 482 },
        { 4000, 1280, 720, 1280, 720 },
        { 64, 64, 48, 64, 48 },
        { 33, 1279, 719, 34, 20 },
    };
    for (const size_case& c : sizes) {
        SCOPED_TRACE(c.requested);
        const qtim_movie_size size = qtim_movie_size_for(c.requested, c.window_width, c.window_height);
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);
    }

    // Levels 0 to 2 map to 10, 55 and 100, a step of 45, and values outside that range act as the
    // nearest end.
    EXPECT_EQ(qtim_jpeg_quality(2), 100);
    EXPECT_EQ(qtim_jpeg_quality(1), 55);
    EXPECT_EQ(qtim_jpeg_quality(0), 10);
    EXPECT_EQ(qtim_jpeg_quality(-3), 10);
    EXPECT_EQ(qtim_jpeg_quality(9), 100);

    // B, G, R, A in; Y, Cb, Cr out.
    const uint8_t bgra[] = { 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 255 };
    uint8_t ycbcr[12] = {};
    qtim_bgra_to_ycbcr(bgra, 4, ycbcr);
    // Black, white, red and blue in turn; for red, 0.299 * 255 gives the luma 76. The white pixel
    // has alpha 0 and still converts to full white, so alpha plays no part. The comparison is
    // exact, so a change in the conversion's rounding shows up here.
    const uint8_t want[] = { 0, 128, 128, 255, 128, 128, 76, 85, 255, 28, 255, 108 };
    EXPECT_EQ(std::vector<uint8_t>(ycbcr, ycbcr + 12), std::vector<uint8_t>(want, want + 12));
}

TEST(wmgr_capture_rules, names_get_their_extension_once_and_a_missing_folder_one_level)
{
    test_folder folder;
    EXPECT_EQ(capture_path_with_extension(folder / "shot.png", ".png"), folder / "shot.png");
    // The extension is compared by case, so ".PNG" does not count as ".png" and a second one is
    // added.
    EXPECT_EQ(capture_path_with_extension(folder / "shot.PNG", ".png"), folder / "shot.PNG.png");
    // Asking for the path also creates the folder run1, as the next check shows.
    EXPECT_EQ(capture_path_with_extension(folder / "run1/step2", ".png"), folder / "run1/step2.png");
    EXPECT_TRUE(folder.exists("run1/"));
    // With two levels missing the path is still returned as usual. The failure comes later, when
    // the file is to be written.
    EXPECT_EQ(capture_path_with_extension(folder / "a/b/c", ".avi"), folder / "a/b/c.avi");
    EXPECT_FALSE(folder.exists("a")) << "only one level is made";

    // std::tm counts years from 1900 and months from 0, so month 11 is December.
    std::tm when {};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 14;
    when.tm_hour = 10;
    when.tm_min = 30;
    when.tm_sec = 5;
    // The number is left out when it is 0 and otherwise goes before the extension. The time is
    // written with dots, as the name holds no colons.
    EXPECT_EQ(qtim_generated_movie_path(when, 0), "Output/screenshots/Corvida Installer - 2026-12-14 10.30.05.avi");
    EXPECT_EQ(qtim_generated_movie_path(when, 2), "Output/screenshots/Corvida Installer - 2026-12-14 10.30.05 2.avi");
}

// ---- Screenshots ----

TEST_F(wmgr_capture_test, a_screenshot_holds_the_pixels_drawn_with_every_alpha_at_255)
{
    test_reaper reaper(120);
    results done;
    // The path is known at once, but the picture is taken from the next frame drawn. With no
    // window named, the frame of m_window serves the request.
    const std::string path = take_window_screenshot("first", nullptr, done.callback());
    EXPECT_EQ(path, "first.png");
    EXPECT_TRUE(screenshot_in_progress());
    draw_frame(m_window, red, green);
    settle([] { return !screenshot_in_progress(); });

    ASSERT_EQ(done.count(), 1u);
    EXPECT_TRUE(done.seen[0].written) << done.seen[0].error;
    ASSERT_EQ(done.seen[0].paths.size(), 1u);
    EXPECT_EQ(done.seen[0].paths[0], "first.png") << "relative to the working folder";
    const std::optional<png_picture> picture = read_png(m_folder / "first.png");
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, window_width);
    ASSERT_EQ(picture->height, window_height);
    int wrong = 0;
    for (int32_t y = 0; y < picture->height; ++y) {
        for (int32_t x = 0; x < picture->width; ++x) {
            const rgba pixel = picture->at(x, y);
            // The second colour fills the top left quarter, so a picture flipped or mirrored on
            // its way to the file would put green in the wrong place.
            const bool corner = x < window_width / 2 && y < window_height / 2;
            const bool right = corner ? near(pixel, 0, 255, 0, 1) : near(pixel, 255, 0, 0, 1);
            // The count goes up just for wrong pixels, and the first three are described. A wholly
            // wrong picture thus gives three messages and a total instead of thousands.
            if ((!right || pixel.a != 255) && ++wrong <= 3)
                ADD_FAILURE() << "pixel " << x << ", " << y << " is " << show(pixel);
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(m_window->m_captures.empty());
}

TEST_F(wmgr_capture_test, two_screenshots_of_one_frame_are_both_written_and_pending_until_both_are)
{
    test_reaper reaper(120);
    results done;
    take_window_screenshot("one", m_window, done.callback());
    take_window_screenshot("two.png", m_window, done.callback());
    draw_frame(m_window, blue);
    // Returns as soon as one completion is in. The checks after it need the other screenshot to be
    // still unwritten, so they depend on the queued work not being drained in one go.
    settle([&] { return done.count() >= 1; });
    EXPECT_EQ(done.count(), 1u);
    EXPECT_TRUE(screenshot_in_progress()) << "one of the two is still being written";
    settle([] { return !screenshot_in_progress(); });
    EXPECT_EQ(done.count(), 2u);
    for (const char* name : { "one.png", "two.png" }) {
        SCOPED_TRACE(name);
        const std::optional<png_picture> picture = read_png(m_folder / name);
        ASSERT_TRUE(picture);
        EXPECT_TRUE(near(picture->at(10, 10), 0, 0, 255, 1)) << show(picture->at(10, 10));
    }
    EXPECT_FALSE(m_folder.exists("two.png.png"));
}

TEST_F(wmgr_capture_test, a_screenshot_that_gets_no_frame_still_ends_and_says_so)
{
    test_reaper reaper(120);
    results done;
    // Its window changes size before the frame it waited for.
    take_window_screenshot("rebuilt", nullptr, done.callback());
    // The new size replaces the image the capture was set up for, which ends the capture before
    // the next frame could reach it.
    m_window->set_window_bounds(gfx_screen_rect { 0, 0, 80, 60 });
    draw_frame(m_window, white);
    settle([] { return !screenshot_in_progress(); });
    // Captures finished before the next frame.
    take_window_screenshot("finished", nullptr, done.callback());
    // No frame is drawn after the request, so finishing must complete it by itself, including its
    // callback and the pending counter.
    wmgr_finish_captures();
    EXPECT_FALSE(screenshot_in_progress());

    ASSERT_EQ(done.count(), 2u);
    for (const wmgr_capture_result& result : done.seen) {
        EXPECT_FALSE(result.written);
        EXPECT_TRUE(result.paths.empty());
        EXPECT_EQ(result.error, "no frame was captured");
    }
    EXPECT_FALSE(m_folder.exists("rebuilt.png"));
    EXPECT_FALSE(m_folder.exists("finished.png"));

    // The counter is back where it was: the next screenshot is pending until written, then not.
    take_window_screenshot("after", nullptr, done.callback());
    EXPECT_TRUE(screenshot_in_progress());
    draw_frame(m_window, white);
    settle([] { return !screenshot_in_progress(); });
    EXPECT_TRUE(m_folder.exists("after.png"));
}

TEST_F(wmgr_capture_test, a_screenshot_that_cannot_be_written_is_reported_to_its_caller)
{
    test_reaper reaper(120);
    results done;
    // Two folder levels are missing and at most one is ever made, so the write fails. The empty
    // tree below shows that not even "missing" was created.
    take_window_screenshot("missing/deeper/shot", nullptr, done.callback());
    draw_frame(m_window, white);
    settle([] { return !screenshot_in_progress(); });
    ASSERT_EQ(done.count(), 1u);
    EXPECT_FALSE(done.seen[0].written);
    EXPECT_NE(done.seen[0].error.find("missing/deeper/"), std::string::npos) << done.seen[0].error;
    EXPECT_EQ(m_folder.tree(), std::vector<std::string> {}) << "nothing was left behind";
}

TEST_F(wmgr_capture_test, the_command_line_screenshot_names_one_file_per_window_of_normal_visuals)
{
    test_reaper reaper(120);
    std::mutex lock;
    std::vector<std::string> told;
    const auto done = [&](const std::string& path, bool written, const std::string& reason) {
        const std::lock_guard<std::mutex> hold(lock);
        told.push_back(path + (written ? " written" : " failed: " + reason));
    };
    std::string error;
    // An empty name falls back to a default one. With a single window the name carries no number.
    EXPECT_EQ(wmgr_cli_take_screenshot("", done, error), std::vector<std::string> { "cli_screenshot.png" });
    draw_frame(m_window, white);
    settle([] { return !screenshot_in_progress(); });
    EXPECT_TRUE(m_folder.exists("cli_screenshot.png"));
    EXPECT_EQ(told, std::vector<std::string> { "cli_screenshot.png written" });

    corvida_window* second = make_window(40, 30);
    ASSERT_NE(second, nullptr);
    // With two windows each name gets the window's index in brackets before the extension. The
    // 40-pixel width and yellow fill checked below tie index 1 to the second window.
    EXPECT_EQ(
        wmgr_cli_take_screenshot("shot", done, error), (std::vector<std::string> { "shot (0).png", "shot (1).png" }));
    draw_frame(m_window, white);
    draw_frame(second, yellow);
    settle([] { return !screenshot_in_progress(); });
    // One call from the first request and two from this one, since the callback runs once per
    // file.
    EXPECT_EQ(told.size(), 3u);
    EXPECT_TRUE(error.empty()) << error;
    const std::optional<png_picture> picture = read_png(m_folder / "shot (1).png");
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 40);
    EXPECT_TRUE(near(picture->at(5, 5), 255, 255, 0, 1)) << show(picture->at(5, 5));
    EXPECT_TRUE(m_folder.exists("shot (0).png"));

    float left = -1, bottom = -1, right = -1, top = -1;
    ASSERT_TRUE(wmgr_cli_main_window_bounds(left, bottom, right, top));
    EXPECT_EQ(right - left, float { window_width });
    EXPECT_EQ(top - bottom, float { window_height });
}

// ---- Movies ----

TEST_F(wmgr_capture_test, a_movie_holds_the_captured_frames_in_order_and_skips_frames_while_every_task_is_busy)
{
    test_reaper reaper(120);
    results done;
    qtim_movie_settings& settings = qtim_get_movie_settings();
    // The settings are shared and held by reference. Starting a recording writes the size really
    // used back into them, so 1000 comes back as the window's width.
    settings.width = 1000;
    qtim_start_recording(settings, "clip", done.callback());
    ASSERT_TRUE(wmgr_capture_active());
    EXPECT_EQ(settings.width, window_width);
    EXPECT_EQ(settings.height, window_height);
    qtim_start_recording(settings, "second");
    EXPECT_EQ(m_window->m_captures.size(), 1u) << "a start while recording does nothing";

    // Six frames without letting the pool run: the four compression tasks take the first four, the last two are
    // skipped.
    const frame_colour colours[] = { red, green, blue, white, black, yellow };
    for (const frame_colour& colour : colours)
        draw_frame(m_window, colour);
    // Stopping detaches the capture from the window at once, while the compression and the closing
    // of the file are still queued. The call that runs the queued work finishes them.
    wmgr_stop_capture();
    EXPECT_TRUE(m_window->m_captures.empty());
    EXPECT_TRUE(wmgr_capture_active()) << "active until the file is closed";
    wmgr_cli_help_queued_work();
    EXPECT_FALSE(wmgr_capture_active());

    ASSERT_EQ(done.count(), 1u);
    EXPECT_TRUE(done.seen[0].written) << done.seen[0].error;
    ASSERT_EQ(done.seen[0].paths.size(), 1u);
    EXPECT_EQ(done.seen[0].paths[0], "clip.avi");
    const avi_file avi = read_avi(m_folder / "clip.avi");
    ASSERT_TRUE(avi.valid) << avi.problem;
    EXPECT_EQ(avi.width, uint32_t { window_width });
    EXPECT_EQ(avi.height, uint32_t { window_height });
    EXPECT_EQ(avi.stream_type, "vids");
    EXPECT_EQ(avi.compression, "MJPG");
    ASSERT_EQ(avi.frames.size(), 4u);
    EXPECT_EQ(avi.total_frames, 4u);
    EXPECT_EQ(avi.index_entries, 4u);
    // Black and yellow, the last two drawn, are absent: skipping drops the newest frames and does
    // not disturb the order of those already taken.
    expect_frame_centres(avi, { { 255, 0, 0 }, { 0, 255, 0 }, { 0, 0, 255 }, { 255, 255, 255 } },
        frame_size { window_width, window_height });

    // A common media tool reads the file the same way.
    const std::string command = "mediainfo --Inform='Video;%Format% %Width%x%Height% %FrameCount%' '"
        + (m_folder / "clip.avi") + "' 2>&1";
    std::string described;
    // The single quotes in the command keep the shell from touching the format and the path. Error
    // output is merged in, so if the tool is missing its message appears in the failure.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[256];
        while (const size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
            described.append(chunk, n);
        EXPECT_EQ(::pclose(pipe), 0) << described;
    }
    EXPECT_EQ(described,
        "JPEG " + std::to_string(window_width) + "x" + std::to_string(window_height) + " 4\n");
}

TEST_F(wmgr_capture_test, frames_handed_over_on_several_workers_at_once_stay_in_the_order_they_were_drawn)
{
    test_reaper reaper(120);
    results done;
    // Real workers: hand-overs and compressions of the four frames run side by side and end in any order.
    {
        // This pool lives just inside the block, so the fixture's pool must be put back before the
        // block ends, or the global pointer would outlast it.
        thread_pool workers(3, 0, 100);
        set_thread_pool(&workers);
        qtim_movie_settings& settings = qtim_get_movie_settings();
        settings.width = window_width;
        qtim_start_recording(settings, "workers", done.callback());
        // Four frames for four compression tasks: none has to be skipped, even if no task ends
        // before the last frame is drawn.
        const frame_colour colours[] = { blue, yellow, red, green };
        for (const frame_colour& colour : colours)
            draw_frame(m_window, colour);
        wmgr_stop_capture();
        wmgr_cli_help_queued_work();
        EXPECT_FALSE(wmgr_capture_active());
        set_thread_pool(m_pool.get());
    }
    ASSERT_EQ(done.count(), 1u);
    EXPECT_TRUE(done.seen[0].written) << done.seen[0].error;
    const avi_file avi = read_avi(m_folder / "workers.avi");
    ASSERT_TRUE(avi.valid) << avi.problem;
    ASSERT_EQ(avi.frames.size(), 4u);
    expect_frame_centres(avi, { { 0, 0, 255 }, { 255, 255, 0 }, { 255, 0, 0 }, { 0, 255, 0 } });
}

TEST_F(wmgr_capture_test, a_movie_stopped_at_once_is_a_closed_file_under_the_generated_name)
{
    test_reaper reaper(120);
    results done;
    qtim_movie_settings& settings = qtim_get_movie_settings();
    // 20 is raised to the minimum of 32, and the 64 x 48 window gives the height 32 * 48 / 64 =
    // 24.
    settings.width = 20;
    qtim_start_recording(settings, "", done.callback());
    EXPECT_EQ(settings.width, 32);
    EXPECT_EQ(settings.height, 24);
    // No frame was drawn since the start. The file must still be complete, with its headers filled
    // in and a frame count of 0.
    wmgr_stop_capture();
    wmgr_cli_help_queued_work();
    EXPECT_FALSE(wmgr_capture_active());

    ASSERT_EQ(done.count(), 1u);
    ASSERT_TRUE(done.seen[0].written) << done.seen[0].error;
    ASSERT_EQ(done.seen[0].paths.size(), 1u);
    const std::string& path = done.seen[0].paths[0];
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test. The time in the name varies and is left unchecked.
    EXPECT_EQ(path.rfind("Output/screenshots/Corvida Installer - ", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".avi");
    EXPECT_EQ(path.find(':'), std::string::npos) << path;
    const avi_file avi = read_avi(m_folder / path);
    ASSERT_TRUE(avi.valid) << avi.problem;
    EXPECT_EQ(avi.width, 32u);
    EXPECT_EQ(avi.height, 24u);
    EXPECT_TRUE(avi.frames.empty());
    EXPECT_EQ(avi.total_frames, 0u);
}

TEST_F(wmgr_capture_test, a_movie_that_cannot_be_written_runs_and_ends_and_its_caller_hears_why)
{
    test_reaper reaper(120);
    results done;
    qtim_movie_settings& settings = qtim_get_movie_settings();
    settings.width = window_width;
    // Starting does not report the failure. Frames are accepted as usual, and the reason reaches
    // the callback once the recording has ended.
    qtim_start_recording(settings, "missing/deeper/clip", done.callback());
    draw_frame(m_window, red);
    draw_frame(m_window, green);
    wmgr_stop_capture();
    wmgr_cli_help_queued_work();
    EXPECT_FALSE(wmgr_capture_active());
    ASSERT_EQ(done.count(), 1u);
    EXPECT_FALSE(done.seen[0].written);
    EXPECT_TRUE(done.seen[0].paths.empty());
    EXPECT_NE(done.seen[0].error.find("No such file or directory"), std::string::npos) << done.seen[0].error;

    // Recording is possible again at once.
    qtim_start_recording(settings, "again", done.callback());
    EXPECT_TRUE(wmgr_capture_active());
    draw_frame(m_window, blue);
    // Does the work of stopping and of running the queued tasks in one call, so the file can be
    // read straight afterwards.
    wmgr_finish_captures();
    EXPECT_FALSE(wmgr_capture_active()) << "finishing the captures closes the movie too";
    ASSERT_EQ(done.count(), 2u);
    const avi_file avi = read_avi(m_folder / "again.avi");
    ASSERT_TRUE(avi.valid) << avi.problem;
    EXPECT_EQ(avi.frames.size(), 1u);
}

} // namespace
