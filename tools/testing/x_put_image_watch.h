#pragma once
// Counts the pictures a program has put into one of its windows (core PutImage requests), as the X server carries
// them out, seen through the RECORD extension on connections of the test's own.
//
// A software Vulkan driver shows a presented frame with a PutImage on the program's connection, sent from a thread
// of the driver's own some time after vkQueuePresentKHR has returned; a test that reads the window back right
// after a frame can be served before that request. The server reports each recorded request as it carries it
// out, so once the watch has seen as many as the program presented, a read the test sends afterwards finds the
// last of them in the window.
//
//     x_put_image_watch watch(display_name, window); // before the program's first present to the window
//     ... frames, each followed by watch.carried_out() ...
//     watch.wait_for(presents);                       // every one of them is in the window now
//
// The server reports each request whole, its picture with it (about 2 MiB a frame of a 900 x 600 window), so read
// the reports as the frames come (carried_out() after each): a backlog is read back far slower than it came. A
// test of 87 frames read at its end spent 16 s reading them and 6 s more closing the watch; read after each frame,
// they cost nothing to speak of.
//
// The program must not draw into the window with PutImage otherwise. One thread.

#include <cstdint>
#include <string>

struct _XDisplay; // Xlib's Display

class x_put_image_watch {
public:
    // Starts recording the PutImage requests into the window from the client that created it; ready() is false
    // when the server has no RECORD extension or the recording could not start.
    x_put_image_watch(const std::string& display_name, unsigned long window);
    ~x_put_image_watch();
    x_put_image_watch(const x_put_image_watch&) = delete;
    x_put_image_watch& operator=(const x_put_image_watch&) = delete;

    bool ready() const { return m_reports.started; }

    // The pictures put into the window so far (what has been reported by now).
    uint64_t carried_out();
    // Waits until `count` pictures have been put into the window; false when they have not after `limit_ms`
    // (which only bounds a broken run).
    bool wait_for(uint64_t count, int limit_ms = 20'000);

    // What the recording has reported so far; filled by its callback.
    struct reports {
        unsigned long window = 0;
        bool started = false;
        uint64_t put_images = 0;
    };

private:
    // Reads what the server has reported so far, waiting up to timeout_ms for more when nothing is there.
    void read_reports(int timeout_ms);

    _XDisplay* m_control = nullptr; // creates and ends the recording
    _XDisplay* m_data = nullptr; // receives it
    unsigned long m_context = 0;
    reports m_reports;
};
