#include "tools/testing/x_put_image_watch.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <chrono>
#include <cstring>
#include <poll.h>

namespace {

void on_record(char* closure, XRecordInterceptData* data)
{
    auto* reports = reinterpret_cast<x_put_image_watch::reports*>(closure);
    if (data->category == XRecordStartOfData) {
        reports->started = true;
    } else if (data->category == XRecordFromClient && data->data_len * 4 >= 12 && data->data[0] == X_PutImage) {
        // The drawable follows the length; a request too long for the 16-bit length (BIG-REQUESTS) has 0 there
        // and its length in the next four bytes.
        uint16_t length = 0;
        std::memcpy(&length, data->data + 2, sizeof length);
        const size_t at = length == 0 ? 8 : 4;
        uint32_t drawable = 0;
        if (data->data_len * 4 >= at + sizeof drawable) {
            std::memcpy(&drawable, data->data + at, sizeof drawable);
            if (drawable == reports->window)
                ++reports->put_images;
        }
    }
    XRecordFreeData(data);
}

} // namespace

x_put_image_watch::x_put_image_watch(const std::string& display_name, unsigned long window)
{
    m_reports.window = window;
    m_control = XOpenDisplay(display_name.c_str());
    m_data = XOpenDisplay(display_name.c_str());
    int major = 0, minor = 0;
    if (!m_control || !m_data || !XRecordQueryVersion(m_control, &major, &minor))
        return;
    // A resource names the client that owns it: the window names the program's connection.
    XRecordClientSpec client = window;
    XRecordRange* range = XRecordAllocRange();
    if (!range)
        return;
    range->core_requests.first = X_PutImage;
    range->core_requests.last = X_PutImage;
    m_context = XRecordCreateContext(m_control, 0, &client, 1, &range, 1);
    XFree(range);
    XSync(m_control, False);
    if (m_context == 0
        || !XRecordEnableContextAsync(m_data, m_context, &on_record, reinterpret_cast<XPointer>(&m_reports)))
        return;
    // The recording runs once the server has answered with the start of its data.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!m_reports.started && std::chrono::steady_clock::now() < deadline)
        read_reports(100);
}

x_put_image_watch::~x_put_image_watch()
{
    if (m_control && m_context != 0) {
        XRecordDisableContext(m_control, m_context);
        XRecordFreeContext(m_control, m_context);
        XSync(m_control, False);
    }
    if (m_data)
        XCloseDisplay(m_data);
    if (m_control)
        XCloseDisplay(m_control);
}

void x_put_image_watch::read_reports(int timeout_ms)
{
    XRecordProcessReplies(m_data);
    pollfd descriptor { ConnectionNumber(m_data), POLLIN, 0 };
    if (poll(&descriptor, 1, timeout_ms) > 0)
        XRecordProcessReplies(m_data);
}

uint64_t x_put_image_watch::carried_out()
{
    if (m_reports.started)
        XRecordProcessReplies(m_data);
    return m_reports.put_images;
}

bool x_put_image_watch::wait_for(uint64_t count, int limit_ms)
{
    if (!m_reports.started)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (carried_out() < count) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        read_reports(static_cast<int>(left.count()));
    }
    return true;
}
