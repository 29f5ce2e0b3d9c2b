#include "platform/display/clipboard.h"

#include "platform/display/x11_internal.h"

#include <X11/Xatom.h>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <poll.h>

namespace {

// How long an answer from the owning program may take. A busy owner answers in milliseconds; this only bounds a
// hung one, which would otherwise hang the program with it.
constexpr std::chrono::milliseconds k_owner_answer_limit { 1000 };

// An incremental transfer is bounded as a whole as well as part by part: an owner that keeps sending parts (each
// in time) would otherwise hold the program for ever and fill its memory. Text larger than a text field ever
// takes, or slower than any working owner sends it, is given up as no text.
constexpr std::chrono::milliseconds k_transfer_limit { 4000 };
constexpr size_t k_text_limit = size_t { 16 } << 20;

using clock_type = std::chrono::steady_clock;

// Waits for the next event of the type on the helper window; false when the time is up first. Every other event
// stays queued for the pump.
bool wait_for_helper_event(x11_connection& connection, int type, clock_type::time_point deadline, XEvent& out)
{
    for (;;) {
        if (XCheckTypedWindowEvent(connection.display, connection.helper, type, &out))
            return true;
        // Xlib may have taken the awaited event off the socket while it flushed, after its last look at its
        // queue: then the socket stays quiet and only a fresh read finds it.
        const int queued = XEventsQueued(connection.display, QueuedAlready);
        if (XEventsQueued(connection.display, QueuedAfterReading) > queued)
            continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0)
            return false;
        pollfd fd { ConnectionNumber(connection.display), POLLIN, 0 };
        (void)::poll(&fd, 1, static_cast<int>(left.count()));
    }
}

// Reads and deletes the transfer property: false when it is missing.
bool take_property(x11_connection& connection, Atom& type, std::string& bytes)
{
    Atom actual_type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(connection.display, connection.helper, connection.transfer_property, 0, LONG_MAX / 4, True,
            AnyPropertyType, &actual_type, &format, &count, &after, &data)
            != Success
        || actual_type == 0) {
        if (data)
            XFree(data);
        return false;
    }
    type = actual_type;
    const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
    bytes.assign(reinterpret_cast<const char*>(data), count * unit);
    XFree(data);
    return true;
}

// The owner's text in the target format, through the incremental protocol when the owner sends it in parts; type
// receives the format the owner sent it in.
bool request_text(x11_connection& connection, Atom target, std::string& out, Atom& out_type)
{
    Display* display = connection.display;
    const clock_type::time_point deadline = clock_type::now() + k_owner_answer_limit;
    XDeleteProperty(display, connection.helper, connection.transfer_property);
    XConvertSelection(
        display, connection.clipboard, target, connection.transfer_property, connection.helper, CurrentTime);
    XFlush(display);

    XEvent event;
    if (!wait_for_helper_event(connection, SelectionNotify, deadline, event) || event.xselection.property == 0)
        return false;
    // The owner's writing of the answer came before its notice, so the property events queued now are about
    // that write, not about the parts of an incremental transfer that reading it starts.
    XEvent stale;
    while (XCheckTypedWindowEvent(display, connection.helper, PropertyNotify, &stale)) { }
    Atom type = 0;
    std::string bytes;
    if (!take_property(connection, type, bytes))
        return false;
    if (type != connection.incr) {
        out.clear();
        out_type = type;
        return clipboard_add_received(out, bytes, k_text_limit);
    }
    out_type = target;
    // Incremental: each part arrives as a new value of the property, which we delete to ask for the next; an
    // empty part ends the transfer.
    out.clear();
    const clock_type::time_point transfer_deadline = clock_type::now() + k_transfer_limit;
    for (;;) {
        const clock_type::time_point part_deadline
            = std::min(clock_type::now() + k_owner_answer_limit, transfer_deadline);
        if (!wait_for_helper_event(connection, PropertyNotify, part_deadline, event)) {
            out.clear();
            return false;
        }
        if (event.xproperty.atom != connection.transfer_property || event.xproperty.state != PropertyNewValue)
            continue;
        if (!take_property(connection, type, bytes)) {
            out.clear();
            return false;
        }
        if (bytes.empty())
            return true;
        out_type = type;
        if (!clipboard_add_received(out, bytes, k_text_limit))
            return false;
    }
}

} // namespace

bool clipboard_add_received(std::string& text, std::string_view part, size_t limit)
{
    if (text.size() > limit || part.size() > limit - text.size()) {
        text.clear();
        return false;
    }
    text += part;
    return true;
}

std::string clipboard_latin1_to_utf8(std::string_view latin1)
{
    std::string utf8;
    utf8.reserve(latin1.size());
    for (const char c : latin1) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            utf8 += c;
        } else {
            utf8 += static_cast<char>(0xC0 | (byte >> 6));
            utf8 += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return utf8;
}

std::string clipboard_utf8_to_latin1(std::string_view utf8)
{
    std::string latin1;
    latin1.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        size_t length = 0;
        if (lead < 0x80)
            length = 1;
        else if ((lead & 0xE0) == 0xC0)
            length = 2;
        else if ((lead & 0xF0) == 0xE0)
            length = 3;
        else if ((lead & 0xF8) == 0xF0)
            length = 4;
        bool whole = length > 0 && i + length <= utf8.size();
        for (size_t k = 1; whole && k < length; ++k)
            whole = (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
        uint32_t code = lead & (0x7Fu >> (length > 1 ? length : 0));
        for (size_t k = 1; whole && k < length; ++k)
            code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        // The shortest form only: a longer one would smuggle in a NUL or another control byte.
        static constexpr uint32_t least[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (!whole || code < least[length]) {
            latin1 += '?'; // not UTF-8: one stray byte
            ++i;
            continue;
        }
        latin1 += code <= 0xFF ? static_cast<char>(code) : '?';
        i += length;
    }
    return latin1;
}

bool clipboard_received_text(std::string& text)
{
    text.resize(std::strlen(text.c_str()));
    return !text.empty();
}

namespace {

void send_notify(Display* display, const XSelectionRequestEvent& request, Atom property)
{
    XEvent reply {};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = property;
    reply.xselection.time = request.time;
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
}

void answer_request(x11_connection& connection, const XSelectionRequestEvent& request)
{
    Display* display = connection.display;
    // Clients from before ICCCM 2 name no property: the target then serves as one.
    const Atom property = request.property ? request.property : request.target;
    if (request.selection != connection.clipboard || !connection.owns_clipboard) {
        send_notify(display, request, 0);
        return;
    }
    if (request.target == connection.targets) {
        const Atom targets[] = { connection.targets, connection.utf8_string, XA_STRING, connection.text };
        XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
            reinterpret_cast<const unsigned char*>(targets), 4);
        send_notify(display, request, property);
        return;
    }
    if (request.target != connection.utf8_string && request.target != XA_STRING && request.target != connection.text) {
        send_notify(display, request, 0);
        return;
    }
    // One property holds what one request may carry. Larger text would need the incremental protocol, which
    // this owner does not speak: the requestor then gets a refusal, never a cut text.
    long max_request = XExtendedMaxRequestSize(display);
    if (max_request == 0)
        max_request = XMaxRequestSize(display);
    const size_t limit = static_cast<size_t>(max_request) * 4 - 1024;
    if (connection.clipboard_text.size() > limit) {
        send_notify(display, request, 0);
        return;
    }
    const Atom type = request.target == connection.text ? connection.utf8_string : request.target;
    // STRING is Latin-1 by definition: a requestor that asks for it reads every byte as one character.
    const std::string latin1 = type == XA_STRING ? clipboard_utf8_to_latin1(connection.clipboard_text) : std::string();
    const std::string& sent = type == XA_STRING ? latin1 : connection.clipboard_text;
    XChangeProperty(display, request.requestor, property, type, 8, PropModeReplace,
        reinterpret_cast<const unsigned char*>(sent.data()), static_cast<int>(sent.size()));
    send_notify(display, request, property);
}

} // namespace

void x11_clipboard_handle_event(x11_connection& connection, const XEvent& event)
{
    if (event.type == SelectionRequest) {
        answer_request(connection, event.xselectionrequest);
        XFlush(connection.display);
    } else if (event.type == SelectionClear && event.xselectionclear.selection == connection.clipboard) {
        connection.owns_clipboard = false;
        connection.clipboard_text.clear();
    }
}

bool get_clipboard_text(std::string& out)
{
    x11_connection* connection = x11_current();
    if (!connection)
        return false;
    std::string text;
    if (connection->owns_clipboard
        && XGetSelectionOwner(connection->display, connection->clipboard) == connection->helper) {
        text = connection->clipboard_text;
    } else {
        if (XGetSelectionOwner(connection->display, connection->clipboard) == 0)
            return false;
        Atom type = 0;
        if (!request_text(*connection, connection->utf8_string, text, type)
            && !request_text(*connection, XA_STRING, text, type))
            return false;
        // Text offered only as STRING (or sent as STRING whatever was asked) is Latin-1.
        if (type == XA_STRING)
            text = clipboard_latin1_to_utf8(text);
    }
    if (!clipboard_received_text(text))
        return false;
    out = std::move(text);
    return true;
}

void set_clipboard_text(const char* text)
{
    x11_connection* connection = x11_current();
    if (!connection || !text)
        return;
    connection->clipboard_text = text;
    // The server's own time rather than the last event's: a copy may come from a script or a menu, with no
    // event behind it, and must not lose to an older owner.
    XSetSelectionOwner(connection->display, connection->clipboard, connection->helper, CurrentTime);
    connection->owns_clipboard = XGetSelectionOwner(connection->display, connection->clipboard) == connection->helper;
    if (!connection->owns_clipboard)
        connection->clipboard_text.clear();
}
