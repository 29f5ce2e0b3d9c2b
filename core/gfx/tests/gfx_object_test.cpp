/*
 * Checks the reference counting of graphics objects: when the last release destroys an object,
 * when it defers, and how handles and awaiters hold references. An object with storage goes
 * through two last releases: the first puts it on the device's deferred list, which holds a
 * reference, and a later pass over that list makes the second, which destroys it. Counters kept
 * outside the objects record destructions, since an object cannot be asked once it is gone. The
 * await tests show that a suspended coroutine does not keep its object alive.
 */
#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_object.h"
#include "core/gfx/tests/gfx_recording_device.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// An object that counts its last releases and destructions. With storage it does what a back-end texture does:
// it clears the storage mark, hands itself to the device's deferred list and answers false.
class storage_object : public gfx_resource {
public:
    // Both counters belong to the caller and must outlive the object, because the destructor still
    // writes to one of them.
    storage_object(gfx_logical_device* device, bool has_storage, int* destroyed, int* last_releases)
        : gfx_resource(device, "storage object")
        , m_has_storage(has_storage)
        , m_destroyed(destroyed)
        , m_last_releases(last_releases)
    {
    }
    ~storage_object() override { ++*m_destroyed; }

    bool m_has_storage;
    // This and the next flag start at the opposite of what the tests expect, so they also fail if
    // the last-release hook never runs.
    bool m_count_was_zero_inside = false;
    bool m_try_reference_inside = true;

protected:
    // Answers whether the object may be destroyed now. With storage the first call answers false
    // and the second true; without storage the first call already answers true.
    bool on_last_release() override
    {
        ++*m_last_releases;
        m_count_was_zero_inside = reference_count() == 0;
        // A list that still names the object must not get a reference now.
        m_try_reference_inside = try_add_reference();
        if (!gfx_resource::on_last_release())
            return false;
        if (!m_has_storage)
            return true;
        // Must be cleared before the object is handed on: the pass over the deferred list leads
        // back here, and with the mark still set the object would be deferred again instead of
        // destroyed.
        m_has_storage = false;
        device()->defer_release(this);
        return false;
    }

private:
    int* m_destroyed;
    int* m_last_releases;
};

struct release_case {
    const char* name;
    bool has_storage;
    // Drives the object; `object` is the creator's handle. Checks what it expects on the way.
    std::function<void(gfx_object_handle<storage_object>& object, gfx_recording_device& device, const int& destroyed)>
        steps;
    // Compared after the common clean-up at the end of the test, not directly after the steps.
    int destroyed_at_end;
};

}

TEST(gfx_object_release, the_release_protocol_destroys_each_object_once_and_only_when_nobody_holds_it)
{
    const release_case cases[] = {
        { "a new object has count 1 and one release destroys it", false,
            [](auto& object, auto&, const int& destroyed) {
                EXPECT_EQ(object->reference_count(), 1u);
                object.reset();
                EXPECT_EQ(destroyed, 1);
            },
            1 },
        { "two copies of a handle destroy the object once, at the last", false,
            [](auto& object, auto&, const int& destroyed) {
                gfx_object_handle<storage_object> copy = object;
                gfx_object_handle<gfx_object> as_base = copy; // converted handles count the same object
                // One each for the creator's handle, the copy and the converted handle.
                EXPECT_EQ(object->reference_count(), 3u);
                object.reset();
                copy.reset();
                EXPECT_EQ(destroyed, 0);
                as_base.reset();
                EXPECT_EQ(destroyed, 1);
            },
            1 },
        { "moving a handle hands its reference over without counting", false,
            [](auto& object, auto&, const int& destroyed) {
                gfx_object_handle<storage_object> moved = std::move(object);
                EXPECT_FALSE(object);
                EXPECT_EQ(moved->reference_count(), 1u);
                object.reset(); // a null handle releases nothing
                EXPECT_EQ(destroyed, 0);
                moved = nullptr;
                EXPECT_EQ(destroyed, 1);
            },
            1 },
        { "an object that defers is not destroyed, reads 1, and the retire pass destroys it", true,
            [](auto& object, auto& device, const int& destroyed) {
                // The raw pointer stays usable after the reset because the deferred list then
                // holds the object.
                storage_object* raw = object.get();
                object.reset();
                EXPECT_EQ(destroyed, 0);
                EXPECT_EQ(raw->reference_count(), 1u);
                EXPECT_EQ(device.deferred_release_count(), 1u);
                // Drops the list's reference, which causes the second last release; the storage
                // mark is gone by then, so the object is destroyed.
                device.run_deferred_releases();
                EXPECT_EQ(destroyed, 1);
                EXPECT_EQ(device.deferred_release_count(), 0u);
            },
            1 },
        { "a deferred object referenced again survives the pass and goes in a later one", true,
            [](auto& object, auto& device, const int& destroyed) {
                storage_object* raw = object.get();
                object.reset();
                // Work in flight takes a reference from a list that still names the object.
                gfx_object_handle<storage_object> in_flight = gfx_object_handle<storage_object>::try_retain(raw);
                ASSERT_TRUE(in_flight);
                EXPECT_EQ(raw->reference_count(), 2u);
                // The pass finds a second holder, so it leaves the object on the list, whose
                // reference is the one that remains after the handle goes.
                device.run_deferred_releases();
                EXPECT_EQ(destroyed, 0);
                EXPECT_EQ(device.deferred_release_count(), 1u);
                in_flight.reset();
                EXPECT_EQ(destroyed, 0); // the list still holds it
                device.run_deferred_releases();
                EXPECT_EQ(destroyed, 1);
            },
            1 },
        { "a handle that detaches keeps the reference for a later release", false,
            [](auto& object, auto&, const int& destroyed) {
                // The handle gives up the pointer without lowering the count, so the caller now
                // owes one release.
                storage_object* raw = object.detach();
                EXPECT_EQ(destroyed, 0);
                raw->release();
                EXPECT_EQ(destroyed, 1);
            },
            1 },
    };
    for (const release_case& c : cases) {
        SCOPED_TRACE(c.name);
        gfx_recording_device device;
        int destroyed = 0;
        int last_releases = 0;
        // The handle takes over the count of 1 that a new object starts with and does not add its
        // own.
        gfx_object_handle<storage_object> object(
            new storage_object(&device, c.has_storage, &destroyed, &last_releases));
        c.steps(object, device, destroyed);
        // Clears whatever the steps left behind. For rows that already destroyed their object both
        // calls find nothing to do, and the check below would reveal a second destruction.
        object.reset();
        device.run_deferred_releases();
        EXPECT_EQ(destroyed, c.destroyed_at_end);
        // Every last release found the count at zero and no way to take a new reference.
        EXPECT_EQ(last_releases, c.has_storage ? 2 : 1);
    }
}

TEST(gfx_object_release, the_last_release_decides_while_the_count_reads_zero_so_no_list_can_revive_the_object)
{
    gfx_recording_device device;
    int destroyed = 0;
    int last_releases = 0;
    auto* raw = new storage_object(&device, true, &destroyed, &last_releases);
    // Released without any handle: this gives up the creation reference, and the object survives
    // only because it defers itself.
    raw->release();
    EXPECT_TRUE(raw->m_count_was_zero_inside);
    EXPECT_FALSE(raw->m_try_reference_inside);
    EXPECT_EQ(raw->reference_count(), 1u); // the deferred list's reference
    // The temporary handle ends with this statement and returns the count to 1. Kept longer, it
    // would make the pass below leave the object alive.
    EXPECT_EQ(gfx_object_handle<storage_object>::try_retain(raw)->reference_count(), 2u);
    device.run_deferred_releases();
    EXPECT_EQ(destroyed, 1);
}

TEST(gfx_object_release, a_handle_to_a_buffer_interface_counts_the_object_behind_it)
{
    gfx_recording_device device;
    std::atomic<int> destroyed { 0 };
    auto* buffer = new gfx_recording_buffer(&device, "buffer", 16, 0, &destroyed);
    gfx_object_handle<gfx_buffer_static> as_static(buffer);
    // Converting to the interface adds a reference on the same object, so with the adopted first
    // one the count is 2.
    gfx_object_handle<gfx_buffer> as_interface = as_static;
    gfx_buffer* interface_pointer = as_interface.get();
    EXPECT_EQ(as_interface.object_base(), static_cast<gfx_object*>(buffer));
    EXPECT_EQ(buffer->reference_count(), 2u);
    // retain adds a reference to the two existing ones, unlike building a handle from a raw
    // pointer, which adopts the one already there.
    gfx_object_handle<gfx_buffer> retained = gfx_object_handle<gfx_buffer>::retain(interface_pointer);
    EXPECT_EQ(buffer->reference_count(), 3u);
    as_static.reset();
    retained.reset();
    EXPECT_EQ(buffer->reference_count(), 1u);
    EXPECT_EQ(destroyed.load(), 0);
    // The last reference goes through the interface handle and must still destroy the whole buffer
    // object.
    as_interface.reset();
    EXPECT_EQ(destroyed.load(), 1);
}

namespace {

// A completion object that is also a counted object, as command buffers and usage probes are.
class awaitable_object : public gfx_object, public UTL_continuable {
public:
    explicit awaitable_object(int* destroyed)
        : gfx_object("awaitable")
        , m_destroyed(destroyed)
    {
    }
    ~awaitable_object() override { ++*m_destroyed; }

private:
    int* m_destroyed;
};

// Runs at once up to the co_await and notes a step on either side of it. The handle is moved into
// the awaiter, because a copy left in the parameter would hold a reference for as long as the
// coroutine is suspended. The steps vector must outlive the coroutine.
UTL_detached_coroutine await_object(gfx_object_handle<awaitable_object> object, std::vector<std::string>* steps)
{
    steps->push_back("before");
    co_await gfx_object_awaiter<awaitable_object>(job_system::run_inline, std::move(object));
    steps->push_back("after");
}

// The awaiter built from a temporary handle, in the co_await expression itself.
UTL_detached_coroutine await_retained(awaitable_object* raw, std::vector<std::string>* steps)
{
    // The retain is undone by the time the coroutine has passed the await; the caller's handle
    // keeps the object valid until the retain happens.
    co_await gfx_object_awaiter<awaitable_object>(
        job_system::run_inline, gfx_object_handle<awaitable_object>::retain(raw));
    steps->push_back("after");
}

}

TEST(gfx_object_await, awaiting_resumes_once_the_object_completes_and_leaves_the_awaiter_without_a_reference)
{
    int destroyed = 0;
    gfx_object_handle<awaitable_object> pending(new awaitable_object(&destroyed));
    std::vector<std::string> steps;
    await_object(pending, &steps);
    EXPECT_EQ(steps, (std::vector<std::string> { "before" }));
    EXPECT_EQ(pending->reference_count(), 1u); // the suspended coroutine holds none
    // The awaiter runs its continuation inline, so the coroutine finishes inside this call and
    // "after" can be checked on the next line.
    pending->complete();
    EXPECT_EQ(steps, (std::vector<std::string> { "before", "after" }));

    gfx_object_handle<awaitable_object> done(new awaitable_object(&destroyed));
    done->complete();
    steps.clear();
    // The object is already complete, so both steps are noted before the call returns.
    await_object(done, &steps);
    EXPECT_EQ(steps, (std::vector<std::string> { "before", "after" })); // at once, on the awaiter's context
    EXPECT_EQ(done->reference_count(), 1u);
    steps.clear();
    await_retained(done.get(), &steps);
    EXPECT_EQ(steps, (std::vector<std::string> { "after" }));
    EXPECT_EQ(done->reference_count(), 1u);

    pending.reset();
    done.reset();
    EXPECT_EQ(destroyed, 2);
}

TEST(gfx_object_await, the_last_reference_may_be_the_awaiters_and_the_object_then_goes_after_it_completes)
{
    int destroyed = 0;
    auto* raw = new awaitable_object(&destroyed);
    // Adds a second reference; the creation reference itself goes to the coroutine below.
    gfx_object_handle<awaitable_object> keeper = gfx_object_handle<awaitable_object>::retain(raw);
    std::vector<std::string> steps;
    await_object(gfx_object_handle<awaitable_object>(raw), &steps);
    // Only the keeper's reference is left: the one handed to the coroutine was dropped at
    // suspension, before the object completed.
    EXPECT_EQ(raw->reference_count(), 1u);
    raw->complete();
    EXPECT_EQ(steps.back(), "after");
    // Nothing else holds the object after completion, so this reset destroys it, exactly once.
    keeper.reset();
    EXPECT_EQ(destroyed, 1);
}
