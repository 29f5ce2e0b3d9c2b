#pragma once
// Synchronous messages between objects on one thread, without a queue.
//
// A UTL_broadcaster and a UTL_listener know each other many-to-many and unhook each other when either is
// destroyed. A UTL_postcard is a copyable value that carries a message and either a callback or a set of
// listeners; widgets and screens hold postcards for their events. A UTL_notifiable is a member of one
// program-wide list that receives global notifications (the shell's request to save preferences at shutdown).
//
// None of these is thread-safe: every subscribe, send, broadcast, notification and destruction of linked objects
// happens on the main thread. Worker threads hand results back through the runloop instead.

#include <cstdint>
#include <functional>
#include <set>

class UTL_listener;

class UTL_broadcaster {
public:
    UTL_broadcaster() = default;
    UTL_broadcaster(const UTL_broadcaster&) = delete;
    UTL_broadcaster& operator=(const UTL_broadcaster&) = delete;
    virtual ~UTL_broadcaster();

    // Calls receive(message, param) on every listener in set order. A listener may unsubscribe or destroy itself
    // or any other listener inside receive, and may destroy this broadcaster (delivery then stops).
    void broadcast(int32_t message, intptr_t param);

    const std::set<UTL_listener*>& listeners() const { return m_listeners; }

protected:
    // Delivers to the current set; false when this object was destroyed during a call.
    bool deliver(int32_t message, intptr_t param);

private:
    friend void UTL_subscribe(UTL_broadcaster&, UTL_listener&);
    friend void UTL_unsubscribe(UTL_broadcaster&, UTL_listener&);
    friend class UTL_listener;

    std::set<UTL_listener*> m_listeners; // not owned
    bool* m_destroyed_flag = nullptr; // set while a delivery runs; the destructor raises it
};

class UTL_listener {
public:
    UTL_listener() = default;
    UTL_listener(const UTL_listener&) = delete;
    UTL_listener& operator=(const UTL_listener&) = delete;
    virtual ~UTL_listener();

    // A message from a broadcaster. param is an integer or an address owned by the sender, valid only during
    // the call.
    virtual void receive(int32_t message, intptr_t param) = 0;

    const std::set<UTL_broadcaster*>& broadcasters() const { return m_broadcasters; }

private:
    friend void UTL_subscribe(UTL_broadcaster&, UTL_listener&);
    friend void UTL_unsubscribe(UTL_broadcaster&, UTL_listener&);
    friend class UTL_broadcaster;

    std::set<UTL_broadcaster*> m_broadcasters; // not owned
};

// Links the two (nothing happens for a pair already linked); unlinks them.
void UTL_subscribe(UTL_broadcaster& broadcaster, UTL_listener& listener);
void UTL_unsubscribe(UTL_broadcaster& broadcaster, UTL_listener& listener);

class UTL_postcard : public UTL_broadcaster {
public:
    UTL_postcard() = default;
    // Delivers the message to the listener (none: an empty postcard).
    UTL_postcard(UTL_listener* listener, int32_t message, intptr_t param);
    // Calls the function when sent.
    explicit UTL_postcard(std::function<void()> function);
    // Every copy delivers to the same listeners.
    UTL_postcard(const UTL_postcard& source);
    // Takes the source's message, param and function, drops its own listeners and takes the source's.
    UTL_postcard& operator=(const UTL_postcard& source);
    ~UTL_postcard() override;

    // With a function: calls it and nothing else. Otherwise receive(message, param) on each listener.
    void send();
    bool is_empty() const { return listeners().empty() && !m_function; }

    int32_t message() const { return m_message; }
    intptr_t param() const { return m_param; }

private:
    int32_t m_message = 0;
    intptr_t m_param = 0;
    std::function<void()> m_function;
};

class UTL_notifiable {
public:
    // Joins the front of the program-wide list.
    UTL_notifiable();
    UTL_notifiable(const UTL_notifiable&) = delete;
    UTL_notifiable& operator=(const UTL_notifiable&) = delete;
    virtual ~UTL_notifiable();

    virtual void notify(int32_t a, int32_t b, void* p) = 0;

    // Calls notify on every member, the most recently constructed first. A member may destroy itself or any
    // other member inside notify; members constructed meanwhile are not called.
    static void notify_all(int32_t a, int32_t b, void* p);

private:
    UTL_notifiable* m_previous = nullptr;
    UTL_notifiable* m_next = nullptr;
};
