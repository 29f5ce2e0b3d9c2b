#pragma once
// gfx_window: the device-neutral face of an operating-system window that the graphics layer presents into.
//
// The window manager makes one per application window through the device's window factory and talks to it only
// through this interface: it hands over its callback table, switches the style, moves and sizes the window, sets
// the limits and the aspect ratio the user's dragging must respect, asks for the swapchain image when it builds
// the window's framebuffer, and passes the window as the operand of the acquire and present commands. The back
// end's window implements it over a window of the display layer (platform/display) and adds the surface and the
// swapchain.
//
// Ownership: counted (gfx_object); the window is deleted as soon as its last reference goes. The owner detaches
// its callback table (set_callbacks(nullptr)) before it drops its reference, so no event reaches a dead owner.
//
// Threads: main thread only, as the native windows are.

#include "core/gfx/gfx_object.h"

#include <cstdint>

class gfx_framebuffer_attachment;

// The table the window calls with its events: the owner's pointer, then one entry per event; each takes the
// owner's pointer first. Entries may be null. x and y of the mouse entries are client pixels from the top left.
struct gfx_window_callbacks {
    void* user = nullptr;
    bool (*on_mouse_down)(void* user, int32_t x, int32_t y, int32_t button) = nullptr; // 0 left, 1 right
    bool (*on_mouse_up)(void* user, int32_t x, int32_t y, int32_t button) = nullptr;
    void (*on_mouse_move)(void* user, int32_t x, int32_t y) = nullptr;
    void (*on_mouse_wheel)(void* user, int32_t x, int32_t y, int32_t axis, int32_t clicks) = nullptr;
    void (*on_paint)(void* user) = nullptr;
    // The client origin on the screen and the client size, in pixels.
    void (*on_moved_or_sized)(void* user, int32_t x, int32_t y, int32_t width, int32_t height) = nullptr;
    void (*unused)(void* user) = nullptr; // never called by a native window
    void (*on_focus_lost)(void* user) = nullptr;
    void (*on_key_down)(void* user, uint32_t character, uint32_t key_code, uint32_t flags) = nullptr;
    void (*on_key_up)(void* user, uint32_t character, uint32_t key_code, uint32_t flags) = nullptr;
    void (*on_close_box)(void* user) = nullptr;
    void (*refit_to_monitor)(void* user) = nullptr;
    void (*on_activated)(void* user) = nullptr;
    void (*on_deactivated)(void* user) = nullptr;
};

// A rectangle on the screen in pixels: left and top inclusive, right and bottom exclusive, y downwards.
struct gfx_screen_rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

class gfx_window : public gfx_object {
public:
    // Style modes.
    static constexpr int32_t mode_framed_fixed = 0;
    static constexpr int32_t mode_framed_resizable = 1;
    static constexpr int32_t mode_borderless = 2; // and any other value

    // A window with no callbacks, no name and the given limits and mode.
    gfx_window(gfx_logical_device* device, int32_t min_width, int32_t min_height, int32_t max_width, int32_t max_height,
        int32_t mode);
    ~gfx_window() override;

    // Stores the owner's table (not owned; it must outlive the window or be detached first); null detaches.
    virtual void set_callbacks(const gfx_window_callbacks* callbacks);
    virtual void set_window_mode(int32_t mode) = 0;
    // true asks the swapchain for three images instead of two.
    virtual void set_triple_buffering(bool triple) = 0;
    // Places the client area at the screen rectangle.
    virtual void set_client_rect(const gfx_screen_rect& rect) = 0;
    // Resizes the outer window.
    virtual void set_size(int32_t width, int32_t height) = 0;
    // Stores the limits the user's sizing respects; a maximum applies only when both maxima are above 0.
    virtual void set_size_limits(int32_t min_width, int32_t min_height, int32_t max_width, int32_t max_height);
    // Width divided by height to keep while the user sizes the window; 0 leaves it free.
    virtual void set_aspect_ratio(float ratio) = 0;
    virtual void set_mouse_position(int32_t x, int32_t y) = 0;
    virtual void get_client_rect(gfx_screen_rect& out) = 0;
    // The attachment that stands for the swapchain image acquired for the current frame (not owned).
    virtual gfx_framebuffer_attachment* get_swapchain() = 0;
    virtual bool is_active() = 0;
    virtual bool query_flag() { return false; }
    virtual void notify() { }
    // The operating-system handle of the window (the X window id here).
    virtual uintptr_t get_native_handle() = 0;
    virtual int32_t aux_value() = 0;

    // Takes the user's input away from the window while another window of the program is modal to it (the
    // sign-in's browser window), and gives it back: presses, the pointer's moves and wheel and the close box are
    // dropped while any block is held; releases still arrive, so that nothing pressed before stays held, and
    // drawing, sizes and focus go on. Blocks nest; an unblock without a block does nothing.
    void block_input() { ++m_input_blocks; }
    void unblock_input() { m_input_blocks = m_input_blocks > 0 ? m_input_blocks - 1 : 0; }
    bool input_blocked() const { return m_input_blocks > 0; }

    // The client size (width, height) that sizing to the requested size ends with: at least the minimum, and at
    // most the maximum when both maxima are above 0. Computed in 64 bits, so no limit or request overflows.
    void clamp_client_size(int32_t& width, int32_t& height) const;

    const gfx_window_callbacks* callbacks() const { return m_callbacks; }
    int32_t mode() const { return m_mode; }
    int32_t min_width() const { return m_min_width; }
    int32_t min_height() const { return m_min_height; }
    int32_t max_width() const { return m_max_width; }
    int32_t max_height() const { return m_max_height; }
    gfx_logical_device* device() const { return m_device; }

protected:
    bool on_last_release() override { return true; }

    // Delivery of events to the owner, for the implementations: each does nothing (and answers false) while no
    // table is set or the table has no entry for the event.
    bool deliver_mouse_down(int32_t x, int32_t y, int32_t button);
    bool deliver_mouse_up(int32_t x, int32_t y, int32_t button);
    void deliver_mouse_move(int32_t x, int32_t y);
    void deliver_mouse_wheel(int32_t x, int32_t y, int32_t clicks);
    void deliver_paint();
    void deliver_moved_or_sized(int32_t x, int32_t y, int32_t width, int32_t height);
    void deliver_focus_lost();
    void deliver_key_down(uint32_t character, uint32_t key_code, uint32_t flags);
    void deliver_key_up(uint32_t character, uint32_t key_code, uint32_t flags);
    void deliver_close_box();
    void deliver_refit_to_monitor();
    void deliver_activated();
    void deliver_deactivated();

    int32_t m_mode = mode_framed_fixed; // the implementations' set_window_mode stores the new mode here

private:
    const gfx_window_callbacks* m_callbacks = nullptr; // not owned
    int32_t m_min_width = 0;
    int32_t m_min_height = 0;
    int32_t m_max_width = 0;
    int32_t m_max_height = 0;
    gfx_logical_device* m_device = nullptr; // not owned
    int32_t m_input_blocks = 0;
};
