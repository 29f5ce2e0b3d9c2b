#pragma once
// A user at a test's X server, for the programs that drive a window from outside (benchmarks, the output tests):
// finds the program's window, moves the pointer, clicks, presses keys and types text through XTest, and reads parts
// of the window's picture back.
// And a program started in the background with its output to a file, ended when its owner goes.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct _XDisplay; // Xlib's Display

struct x_test_rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class x_test_client {
public:
    // A connection to the display (":N"); connected() says whether it is open and the server has XTest.
    explicit x_test_client(const std::string& display_name);
    ~x_test_client();
    x_test_client(const x_test_client&) = delete;
    x_test_client& operator=(const x_test_client&) = delete;

    bool connected() const { return m_display != nullptr && m_has_xtest; }

    // Takes the largest viewable top-level window of the server as the window (there is no window manager);
    // false when there is none.
    bool find_largest_window();
    // The window's place on the screen.
    const x_test_rect& window_bounds() const { return m_bounds; }

    // The area of the window (window coordinates), one 0xRRGGBB value per pixel, rows top down.
    bool read_area(const x_test_rect& area, std::vector<uint32_t>& pixels);

    // The pointer onto a point of the window; waits until the server has done it.
    void move_pointer(int x, int y);
    // A press and release of the first button where the pointer is; waits until the server has them.
    void click();
    // A press and release of the Escape key.
    void press_escape();
    // Types the text as a user at the keyboard does: a press and release of each character's key, with Shift held
    // for the characters that need it. Printable ASCII only (other characters are skipped); waits until the
    // server has every key.
    void type_text(const std::string& text);

private:
    _XDisplay* m_display = nullptr;
    bool m_has_xtest = false;
    unsigned long m_window = 0;
    x_test_rect m_bounds;
};

// A program started in the background with the environment of this process, its standard output and error into
// a file; ended with SIGTERM (SIGKILL when it has not gone after five seconds) when the object goes.
class x_test_background_program {
public:
    x_test_background_program(const std::vector<std::string>& arguments, const std::string& output_path);
    ~x_test_background_program();
    x_test_background_program(const x_test_background_program&) = delete;
    x_test_background_program& operator=(const x_test_background_program&) = delete;

    // Whether it started and has not ended yet.
    bool running();

private:
    pid_t m_pid = -1;
    bool m_ended = false;
};
