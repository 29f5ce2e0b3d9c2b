// How long a click takes to show: the installer under a private X server, clicked through XTest as a user clicks
// (the pointer moved onto a button, then pressed and released), timed from the click (once the server has taken
// it) to the first picture in the window whose pixels show what the click did.
//
// The installer runs in private folders without its web server, on the menu of a machine without an installation;
// a "--script" waits for the menu and leaves the window to the bench. The button is the menu's settings button
// (the bright gear in the window's top-right corner); its click opens the settings popup over the middle of the
// window, which the Escape key closes again between clicks. A first click calibrates: the part of the window the
// popup changes (away from the button, whose hover and pressed looks do not count), its picture before and after.
// Each timed click then comes at a random moment within the 33 ms frame, and a part of that area is read back
// (XGetImage) until a quarter of its changing pixels differ from the picture before the click (the change is
// visible) and until they all show the popup's picture (the change is complete). Only pixels count, never the
// mere arrival of a frame.
//
// Printed: the median and the worst over the clicks, in milliseconds and in frames of 33 ms, beside the aim (two
// frames, 66 ms). With a second installer program (another build of it), its sessions alternate with this build's
// and both are printed, so that two builds compare under the same load. The bench fails only when it could not
// measure (the installer did not start, the button was not found, a click showed nothing within 5 s).
//
//   bench_click [clicks] [--against PROGRAM]   (default 30 clicks per program)
//
// CORVIDA_BENCH_VERBOSE=1 also prints each click's readings: when the watched pixels changed, how many differed
// from the picture before and how many showed the popup's.

#include "bench/bench_installer_env.h"
#include "bench/bench_process.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/x_test_client.h"
#include "tools/testing/xvfb_display.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef CORVIDA_INSTALLER_PROGRAM
#error "CORVIDA_INSTALLER_PROGRAM names the windowed installer"
#endif

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr double frame_ms = 33.0;
constexpr double aim_frames = 2.0;
constexpr double change_timeout_seconds = 5.0;

double ms_since(bench_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(bench_clock::now() - start).count();
}

void sleep_ms(double ms) { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms)); }

using rect = x_test_rect;

// A part of the window's picture, one 0xRRGGBB pixel each.
struct picture {
    rect area;
    std::vector<uint32_t> pixels;
};

bool read_picture(x_test_client& client, const rect& area, picture& out)
{
    out.area = area;
    return client.read_area(area, out.pixels);
}

int luminance(uint32_t pixel) { return int(((pixel >> 16) & 0xff) + ((pixel >> 8) & 0xff) + (pixel & 0xff)) / 3; }

struct click_times {
    std::vector<double> visible_ms; // from the click to the first picture that shows the change
    std::vector<double> complete_ms; // to the first that shows all of it
};

// The session: the installer started on the menu, calibrated, clicked; false (with the reason on standard error)
// when it could not measure.
class click_session {
public:
    click_session(x_test_client& client, const test_folder& folder)
        : m_client(client)
        , m_folder(folder)
    {
    }

    bool run(const std::string& program, int clicks, std::mt19937& random, click_times& times)
    {
        const std::string ready = m_folder / "tmp/ready.png";
        std::remove(ready.c_str());
        x_test_background_program installer(
            { program, "--telnet_port=0", "--no_web_server", "--script=" + (m_folder / "menu.txt") },
            m_folder / "installer output.txt");
        const auto started = bench_clock::now();
        while (!std::filesystem::exists(ready)) {
            if (!installer.running() || ms_since(started) > 120000)
                return fail("the installer did not show its menu:\n" + m_folder.read("installer output.txt"));
            sleep_ms(20);
        }
        if (!m_client.find_largest_window())
            return fail("no window of the installer on the display");
        if (!calibrate())
            return false;
        for (int i = 0; i < clicks; ++i) {
            double visible = 0, complete = 0;
            if (!timed_click(random, visible, complete) || !close_popup())
                return false;
            times.visible_ms.push_back(visible);
            times.complete_ms.push_back(complete);
        }
        return installer.running() || fail("the installer ended during the clicks");
    }

private:
    bool fail(const std::string& why)
    {
        std::fprintf(stderr, "bench_click: %s\n", why.c_str());
        return false;
    }

    // Waits until two readings of the area 100 ms apart are the same; the last reading in out.
    bool settled(const rect& area, picture& out, double timeout_ms = 5000)
    {
        const auto start = bench_clock::now();
        picture previous;
        if (!read_picture(m_client, area, previous))
            return false;
        while (ms_since(start) < timeout_ms) {
            sleep_ms(100);
            if (!read_picture(m_client, area, out))
                return false;
            if (out.pixels == previous.pixels)
                return true;
            previous = out;
        }
        return false;
    }

    void move_pointer(int x, int y) { m_client.move_pointer(x, y); }

    void click() { m_client.click(); }

    bool calibrate()
    {
        const rect whole { 0, 0, m_client.window_bounds().width, m_client.window_bounds().height };
        picture menu;
        if (!settled(whole, menu))
            return fail("the menu did not settle");
        // The settings button: the bright pixels of the top-right corner (the gear on the dark title bar).
        long sum_x = 0, sum_y = 0, count = 0;
        for (int y = 0; y < whole.height / 10; ++y)
            for (int x = whole.width * 4 / 5; x < whole.width; ++x)
                if (luminance(menu.pixels[size_t(y) * size_t(whole.width) + size_t(x)]) > 170) {
                    sum_x += x;
                    sum_y += y;
                    ++count;
                }
        if (count < 20)
            return fail("the settings button was not found in the window's top-right corner");
        m_button_x = int(sum_x / count);
        m_button_y = int(sum_y / count);
        move_pointer(m_button_x, m_button_y);
        picture hovered, opened;
        if (!settled(whole, hovered))
            return fail("the menu did not settle under the pointer");
        click();
        sleep_ms(300);
        if (!settled(whole, opened))
            return fail("the settings popup did not settle");
        // The changed area, away from the button (its own looks do not count).
        int left = whole.width, top = whole.height, right = -1, bottom = -1;
        for (int y = 0; y < whole.height; ++y)
            for (int x = 0; x < whole.width; ++x) {
                const size_t at = size_t(y) * size_t(whole.width) + size_t(x);
                if (hovered.pixels[at] == opened.pixels[at] || std::abs(y - m_button_y) < 80)
                    continue;
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        if (right - left < 64 || bottom - top < 64)
            return fail("the click on the settings button changed nothing away from it");
        // A part of it in its middle, small enough to read back often.
        const int width = std::min(256, right - left + 1);
        const int height = std::min(128, bottom - top + 1);
        m_watch = { (left + right - width) / 2, (top + bottom - height) / 2, width, height };
        if (!read_picture(m_client, m_watch, m_opened))
            return false;
        if (!close_popup(true))
            return false;
        m_changing.clear();
        for (size_t i = 0; i < m_closed.pixels.size(); ++i)
            if (m_closed.pixels[i] != m_opened.pixels[i])
                m_changing.push_back(i);
        if (m_changing.size() < 256)
            return fail("the settings popup changes too few pixels of the area watched");
        return true;
    }

    // Escape closes the popup; waits until the watched area shows the menu again (calibrating: until it settles).
    bool close_popup(bool calibrating = false)
    {
        m_client.press_escape();
        sleep_ms(100);
        if (calibrating) {
            if (!settled(m_watch, m_closed))
                return fail("the settings popup did not close");
            if (m_closed.pixels == m_opened.pixels)
                return fail("Escape did not close the settings popup");
            return true;
        }
        const auto start = bench_clock::now();
        picture now;
        while (ms_since(start) < change_timeout_seconds * 1000) {
            if (!read_picture(m_client, m_watch, now))
                return false;
            if (now.pixels == m_closed.pixels)
                return true;
            sleep_ms(10);
        }
        return fail("the settings popup did not close");
    }

    bool timed_click(std::mt19937& random, double& visible_ms, double& complete_ms)
    {
        // A moment of rest with the pointer on the button, then the click at a random point of the frame.
        move_pointer(m_button_x, m_button_y);
        sleep_ms(150 + std::uniform_real_distribution<double>(0, frame_ms)(random));
        picture before;
        if (!read_picture(m_client, m_watch, before))
            return false;
        click();
        const auto clicked = bench_clock::now();
        visible_ms = complete_ms = -1;
        picture now;
        m_trace.clear();
        const size_t visible_at = (m_changing.size() + 3) / 4;
        while (complete_ms < 0) {
            if (!read_picture(m_client, m_watch, now))
                return false;
            const double at = ms_since(clicked);
            size_t differ = 0, shown = 0;
            for (size_t i : m_changing) {
                differ += now.pixels[i] != before.pixels[i];
                shown += now.pixels[i] == m_opened.pixels[i];
            }
            if (m_verbose && (m_trace.empty() || m_trace.back().differ != differ || m_trace.back().shown != shown))
                m_trace.push_back({ at, differ, shown });
            if (visible_ms < 0 && differ >= visible_at)
                visible_ms = at;
            if (shown == m_changing.size())
                complete_ms = at;
            if (at > change_timeout_seconds * 1000)
                return fail(visible_ms < 0 ? "a click showed nothing within 5 s" : "a click's change never completed");
            sleep_ms(0.25);
        }
        if (m_verbose) {
            std::printf("click: %zu pixels change;", m_changing.size());
            for (const trace_point& point : m_trace)
                std::printf(" %.1f ms: %zu differ, %zu shown;", point.at_ms, point.differ, point.shown);
            std::printf("\n");
        }
        return true;
    }

    struct trace_point {
        double at_ms;
        size_t differ;
        size_t shown;
    };
    // CORVIDA_BENCH_VERBOSE=1: every reading of a click that differs from the one before, printed.
    const bool m_verbose = bench_env_or("CORVIDA_BENCH_VERBOSE", 0) == 1;
    std::vector<trace_point> m_trace;

    x_test_client& m_client;
    const test_folder& m_folder;
    int m_button_x = 0;
    int m_button_y = 0;
    rect m_watch;
    picture m_opened; // the watched area with the popup open
    picture m_closed; // and closed
    std::vector<size_t> m_changing; // the pixels of the area that differ between the two
};

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(fraction * double(values.size())))];
}

void print_times(const std::string& who, const click_times& times)
{
    const double median = percentile(times.visible_ms, 0.5);
    const double worst = percentile(times.visible_ms, 1.0);
    std::printf("%s: click to visible change over %zu clicks: median %.1f ms (%.2f frames), worst %.1f ms (%.2f "
                "frames); to the complete change: median %.1f ms, worst %.1f ms\n",
        who.c_str(), times.visible_ms.size(), median, median / frame_ms, worst, worst / frame_ms,
        percentile(times.complete_ms, 0.5), percentile(times.complete_ms, 1.0));
}

} // namespace

int main(int argc, char** argv)
{
    std::string against; // another build of the installer, clicked in alternating sessions
    const int clicks = bench_count_and_against(argc, argv, 30, against);

    xvfb_display xvfb;
    if (!xvfb.running()) {
        std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().c_str());
        return 1;
    }
    test_folder folder;
    bench_make_installer_folders(folder);
    // The menu, then the window is the bench's until the process is ended.
    folder.write("menu.txt",
        "I\n1000 Version\nCLI_SCRIPT\nwait text \"What would you like to install?\" 60\nscreenshot \""
            + (folder / "tmp/ready.png") + "\"\nwait 3600\nquit\n");
    scoped_env env;
    bench_set_installer_env(env, xvfb.name(), folder.path());

    x_test_client client(xvfb.name());
    if (!client.connected()) {
        std::fprintf(stderr, "bench_click: no XTest on %s\n", xvfb.name().c_str());
        return 1;
    }
    std::mt19937 random(64);
    const std::vector<std::string> programs = against.empty()
        ? std::vector<std::string> { CORVIDA_INSTALLER_PROGRAM }
        : std::vector<std::string> { CORVIDA_INSTALLER_PROGRAM, against };
    // With two programs, two sessions each, alternating, half the clicks each.
    const int sessions = against.empty() ? 1 : 2;
    std::vector<click_times> times(programs.size());
    for (int session = 0; session < sessions; ++session)
        for (size_t p = 0; p < programs.size(); ++p) {
            const size_t who = session % 2 == 0 ? p : programs.size() - 1 - p;
            click_session clicking(client, folder);
            if (!clicking.run(programs[who], (clicks + sessions - 1) / sessions, random, times[who]))
                return 1;
        }

    std::printf("on %s, %s; a frame is %.0f ms\n", xvfb.name().c_str(), bench_load_note().c_str(), frame_ms);
    print_times("this build", times[0]);
    if (!against.empty())
        print_times(against, times[1]);
    const double median = percentile(times[0].visible_ms, 0.5);
    std::printf("aim: the change visible within %.0f frames (%.0f ms) of the click; this build: %.2f frames "
                "(median)\n",
        aim_frames, aim_frames * frame_ms, median / frame_ms);
    return 0;
}
