// The texture manager's reference counting under contention, without a device: loads of files that do not exist
// fail quietly, so objects are made, shared and deleted as fast as the threads can ask. A lookup hit that took a
// reference on an object in its last release would show as a use after free (AddressSanitizer) or a race
// (ThreadSanitizer); a lost entry as a registry or lookup that does not come back to empty.
#include "core/TEX/TEX_load.h"
#include "core/TEX/TEX_obj.h"
#include "core/TEX/tman.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

tman_texture_request tman_thread_request(int which)
{
    return { .path = "RESOURCE:tman_thread_test_" + std::to_string(which) + ".png",
        .missing_policy = TEX_missing_silent,
        .flags = 0x2002802u,
        .layer_count = 1,
        .passthrough = 2 };
}

TEST(tman_threads, lookups_never_revive_an_object_in_its_last_release)
{
    tman_class manager;
    constexpr int thread_count = 4;
    constexpr int rounds = 2000;
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // Two keys shared by every thread, so hits, misses and last releases interleave.
                const int which = (i + t) % 2;
                TEX_obj* object = manager.load_texture(tman_thread_request(which));
                if (!object || object->reference_count() < 1
                    || object->path() != "RESOURCE:tman_thread_test_" + std::to_string(which) + ".png")
                    wrong.fetch_add(1);
                // Sometimes hold a second reference across another request, as a drawing layer would.
                if (i % 3 == 0) {
                    TEX_obj* again = manager.load_texture(tman_thread_request(which));
                    if (again != object)
                        wrong.fetch_add(1);
                    manager.release_texture(again);
                }
                manager.release_texture(object);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(manager.lookup_size(), 0u);
    for (uint32_t slot = 0; slot < manager.slot_count(); ++slot)
        EXPECT_EQ(manager.object_in_slot(slot), nullptr) << slot;
}

} // namespace
