/*
 * Keeps every link between a broadcaster and a listener as two set entries, one on each side, so
 * that whichever object dies first can erase itself from the other. Sending a postcard either runs
 * its callback or goes through deliver, which walks the set while receivers may change it.
 * Notifiables stand apart: they form a doubly linked list with a shared cursor that notify_all
 * advances and the destructor corrects.
 */
#include "core/thread/UTL_broadcaster.h"

#include <utility>

void UTL_subscribe(UTL_broadcaster& broadcaster, UTL_listener& listener)
{
    broadcaster.m_listeners.insert(&listener);
    listener.m_broadcasters.insert(&broadcaster);
}

void UTL_unsubscribe(UTL_broadcaster& broadcaster, UTL_listener& listener)
{
    broadcaster.m_listeners.erase(&listener);
    listener.m_broadcasters.erase(&broadcaster);
}

UTL_broadcaster::~UTL_broadcaster()
{
    if (m_destroyed_flag)
        *m_destroyed_flag = true;
    for (UTL_listener* l : m_listeners)
        l->m_broadcasters.erase(this);
}

bool UTL_broadcaster::deliver(int32_t message, intptr_t param)
{
    bool destroyed = false;
    // Nested deliveries chain their flags: the destructor raises only the innermost one, and each
    // level that finds its own raised passes it outward and returns without touching a member of
    // the dead object.
    bool* outer_flag = std::exchange(m_destroyed_flag, &destroyed);
    // The successor is looked up by address after each call, never through a kept iterator: receive may change
    // the set in any way, and an address is only compared, never followed.
    for (auto it = m_listeners.begin(); it != m_listeners.end();) {
        UTL_listener* current = *it;
        current->receive(message, param);
        if (destroyed) {
            if (outer_flag)
                *outer_flag = true;
            return false;
        }
        // With listeners at 0x10, 0x20 and 0x30, if the first unsubscribes the second, the search
        // above 0x10 gives 0x30. One added at 0x18 would still be called, one at 0x08 would not.
        it = m_listeners.upper_bound(current);
    }
    m_destroyed_flag = outer_flag;
    return true;
}

void UTL_broadcaster::broadcast(int32_t message, intptr_t param) { deliver(message, param); }

UTL_listener::~UTL_listener()
{
    for (UTL_broadcaster* b : m_broadcasters)
        b->m_listeners.erase(this);
}

UTL_postcard::UTL_postcard(UTL_listener* listener, int32_t message, intptr_t param)
    : m_message(message)
    , m_param(param)
{
    if (listener)
        UTL_subscribe(*this, *listener);
}

UTL_postcard::UTL_postcard(std::function<void()> function)
    : m_function(std::move(function))
{
}

UTL_postcard::UTL_postcard(const UTL_postcard& source)
    : UTL_broadcaster()
    , m_message(source.m_message)
    , m_param(source.m_param)
    , m_function(source.m_function)
{
    for (UTL_listener* l : source.listeners())
        UTL_subscribe(*this, *l);
}

UTL_postcard& UTL_postcard::operator=(const UTL_postcard& source)
{
    // Without this test, self-assignment would unsubscribe the very listeners it is about to copy.
    if (this == &source)
        return *this;
    m_message = source.m_message;
    m_param = source.m_param;
    m_function = source.m_function;
    while (!listeners().empty())
        UTL_unsubscribe(*this, **listeners().begin());
    for (UTL_listener* l : source.listeners())
        UTL_subscribe(*this, *l);
    return *this;
}

UTL_postcard::~UTL_postcard() { m_function = nullptr; }

void UTL_postcard::send()
{
    if (m_function) {
        // A copy: the call may destroy or reassign this postcard.
        std::function<void()> f = m_function;
        f();
        return;
    }
    deliver(m_message, m_param);
}

namespace {
UTL_notifiable* s_head = nullptr;
// The member notify_all calls next; a member destroyed meanwhile moves it on.
UTL_notifiable* s_cursor = nullptr;
}

UTL_notifiable::UTL_notifiable()
    : m_next(s_head)
{
    if (s_head)
        s_head->m_previous = this;
    s_head = this;
}

UTL_notifiable::~UTL_notifiable()
{
    if (s_cursor == this)
        s_cursor = m_next;
    if (m_previous)
        m_previous->m_next = m_next;
    else
        s_head = m_next;
    if (m_next)
        m_next->m_previous = m_previous;
}

void UTL_notifiable::notify_all(int32_t a, int32_t b, void* p)
{
    UTL_notifiable* outer = s_cursor;
    for (UTL_notifiable* n = s_head; n; n = s_cursor) {
        // Advanced before the call, since notify may destroy n. New members join at the head,
        // behind the walk, so it does not reach them.
        s_cursor = n->m_next;
        n->notify(a, b, p);
    }
    s_cursor = outer;
}
