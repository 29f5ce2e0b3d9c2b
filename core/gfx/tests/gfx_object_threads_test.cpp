#include "core/gfx/gfx_object.h"
#include "core/gfx/tests/gfx_recording_device.h"
#include "tools/testing/wait_for.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The objects of one kind a device keeps track of: a list that names them without holding a reference, as the
// back end's lists of live textures and buffers do. An object leaves the list in its destructor.
struct live_list {
    std::mutex lock;
    std::vector<gfx_object*> objects;

    void add(gfx_object* object)
    {
        std::lock_guard guard(lock);
        objects.push_back(object);
    }
    void remove(gfx_object* object)
    {
        std::lock_guard guard(lock);
        auto found = std::find(objects.begin(), objects.end(), object);
        if (found != objects.end()) {
            *found = objects.back();
            objects.pop_back();
        }
    }
    // A reference to every object that is not in its last release.
    std::vector<gfx_object_handle<gfx_object>> take_all()
    {
        std::vector<gfx_object_handle<gfx_object>> taken;
        std::lock_guard guard(lock);
        for (gfx_object* object : objects)
            if (auto handle = gfx_object_handle<gfx_object>::try_retain(object))
                taken.push_back(std::move(handle));
        return taken;
    }
};

struct counters {
    std::atomic<int> last_releases { 0 };
    std::atomic<int> destroyed { 0 };
};

class listed_object : public gfx_resource {
public:
    listed_object(gfx_logical_device* device, live_list* list, counters* counts, bool has_storage)
        : gfx_resource(device, "listed")
        , m_list(list)
        , m_counts(counts)
        , m_has_storage(has_storage)
    {
        m_list->add(this);
    }
    ~listed_object() override
    {
        m_list->remove(this);
        m_counts->destroyed.fetch_add(1);
    }

protected:
    bool on_last_release() override
    {
        m_counts->last_releases.fetch_add(1);
        if (!m_has_storage)
            return true;
        m_has_storage = false;
        device()->defer_release(this);
        return false;
    }

private:
    live_list* m_list;
    counters* m_counts;
    bool m_has_storage; // touched only by the release that brings the count to zero
};

}

TEST(gfx_object_threads, copies_dropped_on_many_threads_destroy_the_object_exactly_once)
{
    gfx_recording_device device;
    live_list list;
    counters counts;
    for (int round = 0; round < 50; ++round) {
        gfx_object_handle<listed_object> object(new listed_object(&device, &list, &counts, false));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([copy = object] {
                for (int i = 0; i < 100; ++i) {
                    gfx_object_handle<listed_object> again = copy;
                    gfx_object_handle<gfx_object> as_base = again;
                }
            });
        }
        object.reset();
        for (std::thread& t : threads)
            t.join();
    }
    EXPECT_EQ(counts.destroyed.load(), 50);
    EXPECT_EQ(counts.last_releases.load(), 50);
}

TEST(gfx_object_threads, a_list_walker_never_revives_an_object_whose_last_reference_is_going)
{
    gfx_recording_device device;
    live_list list;
    counters counts;
    constexpr int objects = 400;
    std::atomic<bool> done { false };
    std::thread walker([&] {
        while (!done.load()) {
            std::vector<gfx_object_handle<gfx_object>> taken = list.take_all();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> owners;
    for (int t = 0; t < 3; ++t) {
        owners.emplace_back([&, t] {
            for (int i = 0; i < objects / 4; ++i) {
                // Every fourth object owns storage and goes through the deferred list.
                gfx_object_handle<listed_object> object(new listed_object(&device, &list, &counts, (i + t) % 4 == 0));
                std::this_thread::yield();
            }
        });
    }
    // The retire pass runs meanwhile, as the main thread's frame does.
    std::thread retirer([&] {
        while (!done.load()) {
            device.run_deferred_releases();
            std::this_thread::yield();
        }
    });
    for (std::thread& t : owners)
        t.join();
    ASSERT_TRUE(wait_for([&] {
        device.run_deferred_releases();
        return counts.destroyed.load() == 3 * (objects / 4);
    }));
    done.store(true);
    walker.join();
    retirer.join();
    device.run_deferred_releases();
    EXPECT_EQ(counts.destroyed.load(), 3 * (objects / 4));
    // One last release per object without storage, two per object with storage: never one more.
    int with_storage = 0;
    for (int t = 0; t < 3; ++t)
        for (int i = 0; i < objects / 4; ++i)
            with_storage += (i + t) % 4 == 0 ? 1 : 0;
    EXPECT_EQ(counts.last_releases.load(), 3 * (objects / 4) + with_storage);
    EXPECT_TRUE(list.objects.empty());
    EXPECT_EQ(device.deferred_release_count(), 0u);
}
