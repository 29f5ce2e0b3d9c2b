#pragma once
// gfx_object: the counted root of every object the graphics layer hands out, its owning handle, the resource base
// that remembers its device, and the awaiter for objects that are also completion objects.
//
// Ownership: a new object carries one reference, the creator's, which a factory hands to its caller inside a
// gfx_object_handle. Every handle holds exactly one reference. When the last one goes the object is asked
// (on_last_release) whether it may be deleted now; an object that still owns GPU storage answers false after it
// has handed itself to its device's deferred-release list, which releases it again once the GPU is done.
//
// Threads: references are taken and dropped on any thread; only the count is atomic. The name is written at
// construction only. A list that may still name an object whose last reference is going (a device's list of
// live objects, a cache) takes its reference with try_add_reference, never add_reference: the count may already
// have reached zero, and a plain increment would bring the object back for a second last release.
//
// Release protocol: the count is decremented; the thread that brought it to zero asks on_last_release while the
// count still reads zero, so no list can take a new reference meanwhile. true: the object is deleted. false: the
// count is put back to 1, and that reference belongs to whoever the object handed itself to; the release's last
// touch of the object is that store, so the new owner may release it again at once on another thread.

#include "core/thread/UTL_continuation.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

class gfx_logical_device;

class gfx_object {
public:
    // A new object with one reference, its creator's. The name is copied (it may be empty).
    explicit gfx_object(std::string_view name = {});
    virtual ~gfx_object();
    gfx_object(const gfx_object&) = delete;
    gfx_object& operator=(const gfx_object&) = delete;

    // Adds a reference. The caller must already hold one (directly or through a handle).
    void add_reference() { m_references.fetch_add(1, std::memory_order_relaxed); }
    // Adds a reference unless the count is zero (the object is in its last release); true when it did. For lists
    // and caches that name objects without holding a reference of their own.
    [[nodiscard]] bool try_add_reference();
    // Drops one reference by the release protocol above; the object may be gone when this returns.
    void release();

    // A snapshot: another thread may change the count at any time.
    uint32_t reference_count() const { return m_references.load(std::memory_order_acquire); }
    const std::string& name() const { return m_name; }

protected:
    // Asked once the count has reached zero. true: delete the object now. false: the object has taken over its
    // own destruction (it queued itself for a later release); an override asks its base first and answers false
    // only when it has queued the object. It must not take references to the object itself meanwhile.
    virtual bool on_last_release();

private:
    std::atomic<uint32_t> m_references { 1 };
    std::string m_name;
};

// Every GPU resource: an object that remembers the device that created it. It holds no reference on the device
// (the device lives until the process ends).
class gfx_resource : public gfx_object {
public:
    gfx_resource(gfx_logical_device* device, std::string_view name);
    ~gfx_resource() override;

    gfx_logical_device* device() const { return m_device; }

private:
    gfx_logical_device* m_device = nullptr; // not owned
};

// An interface whose counted object lies behind it (the buffer interface, the descriptor-set interface) names that
// object through a member `gfx_object* object_base()`, so that handles to the interface count the same object as
// handles to the object itself.
template <class T> gfx_object* gfx_object_of(T* object)
{
    if (!object)
        return nullptr;
    if constexpr (std::is_base_of_v<gfx_object, T>)
        return static_cast<gfx_object*>(object);
    else
        return object->object_base();
}

// One counted reference to a T (a gfx_object, or an interface that names its object through object_base()).
// Copying takes a reference, moving hands it over, reset and destruction release it; a null handle releases
// nothing. A handle is a plain value: one handle must not be used by two threads at once, but two handles to
// the same object may.
//
// The handle keeps the object's gfx_object base beside the T pointer, found once where the handle is made from a
// pointer. Copying, moving and releasing then need T only declared, so a class may hold handles to types its
// header merely names (a device's queries and semaphores) and still be destroyed where those are unknown.
template <class T> class gfx_object_handle {
public:
    gfx_object_handle() = default;
    gfx_object_handle(std::nullptr_t) { }
    // Adopts the reference the caller holds (a new object's creator reference).
    explicit gfx_object_handle(T* object)
        : m_object(object)
        , m_base(gfx_object_of(object))
    {
    }
    // A new reference to an object the caller reaches through a reference it holds.
    static gfx_object_handle retain(T* object)
    {
        if (object)
            gfx_object_of(object)->add_reference();
        return gfx_object_handle(object);
    }
    // A new reference to an object named by a list that holds none: null when the object is in its last release.
    static gfx_object_handle try_retain(T* object)
    {
        if (!object || !gfx_object_of(object)->try_add_reference())
            return {};
        return gfx_object_handle(object);
    }

    gfx_object_handle(const gfx_object_handle& other)
        : m_object(other.m_object)
        , m_base(other.m_base)
    {
        if (m_base)
            m_base->add_reference();
    }
    gfx_object_handle(gfx_object_handle&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr))
        , m_base(std::exchange(other.m_base, nullptr))
    {
    }
    // From a handle to a derived class.
    template <class U>
    requires(std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>)
        gfx_object_handle(const gfx_object_handle<U>& other)
        : m_object(other.get())
        , m_base(other.object_base())
    {
        if (m_base)
            m_base->add_reference();
    }
    template <class U>
    requires(std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>) gfx_object_handle(gfx_object_handle<U>&& other)
    noexcept
        : m_object(other.get())
        , m_base(other.object_base())
    {
        (void)other.detach();
    }
    gfx_object_handle& operator=(gfx_object_handle other) noexcept
    {
        std::swap(m_object, other.m_object);
        std::swap(m_base, other.m_base);
        return *this;
    }
    ~gfx_object_handle() { reset(); }

    // Releases the reference (the object may be destroyed) and leaves the handle null.
    void reset()
    {
        m_object = nullptr;
        if (gfx_object* base = std::exchange(m_base, nullptr))
            base->release();
    }
    // Gives up the reference without releasing it; the caller now owns it.
    [[nodiscard]] T* detach()
    {
        m_base = nullptr;
        return std::exchange(m_object, nullptr);
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    // The counted object behind the T (the same object for an interface that is not itself a gfx_object).
    gfx_object* object_base() const { return m_base; }
    explicit operator bool() const { return m_object != nullptr; }
    friend bool operator==(const gfx_object_handle& a, const gfx_object_handle& b) { return a.m_object == b.m_object; }
    friend bool operator==(const gfx_object_handle& a, std::nullptr_t) { return a.m_object == nullptr; }

private:
    T* m_object = nullptr;
    gfx_object* m_base = nullptr; // the counted object behind m_object
};

// `co_await gfx_object_awaiter<T>(context, std::move(handle))` on an object that is both a gfx_object and a
// UTL_continuable (a command buffer, a usage probe): resumes the coroutine on the context once the object has
// completed (at once when it already has). The awaiter gives up its reference while it suspends.
//
// Built through its constructor and never copied: GCC 12 destroys a braced temporary of a co_await expression
// twice when the coroutine resumes inside await_suspend, which would release the awaited object twice.
template <class T> struct gfx_object_awaiter {
    gfx_object_awaiter(uint8_t resume_context, gfx_object_handle<T> awaited)
        : context(resume_context)
        , object(std::move(awaited))
    {
    }
    gfx_object_awaiter(const gfx_object_awaiter&) = delete;
    gfx_object_awaiter& operator=(const gfx_object_awaiter&) = delete;

    uint8_t context = job_system::run_inline;
    gfx_object_handle<T> object;
    UTL_coroutine_task task;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> coroutine)
    {
        // The reference moves to this frame first: once the continuation is added the coroutine may run (and
        // free the awaiter) on another thread, while the object must stay alive until add_continuation returns.
        gfx_object_handle<T> held = std::move(object);
        task.frame = coroutine;
        UTL_continuable* continuable = held.get();
        continuable->add_continuation(UTL_continuation(&task, context));
        held.reset();
    }
    void await_resume() const noexcept { }
};
