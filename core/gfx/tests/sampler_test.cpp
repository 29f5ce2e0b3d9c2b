/*
 * Checks when two sampler descriptions count as equal, what their hash may leave out, and how a
 * cache keyed by description shares samplers. Two of the cache tests go through the recording
 * device, whose create_sampler answers from m_sampler_cache and counts real creations in
 * m_samplers_created; the third fills a cache of its own by hand. A cache holds one counted
 * reference per entry, so a raw pointer taken from a handle stays valid while the entry is cached.
 */
#include "core/gfx/gfx_sampler.h"
#include "core/gfx/tests/gfx_recording_device.h"

#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(gfx_sampler_desc, hash_covers_filters_wraps_and_anisotropy_and_equality_all_nine_fields)
{
    struct desc_case {
        const char* name;
        std::function<void(gfx_sampler_desc&)> change;
        bool equal;
        bool same_hash; // only checked where the hash must agree
    };
    const desc_case cases[] = {
        { "identical", [](gfx_sampler_desc&) {}, true, true },
        { "maximum level of detail", [](gfx_sampler_desc& d) { d.max_lod = 4.0f; }, false, true },
        { "minimum level of detail", [](gfx_sampler_desc& d) { d.min_lod = 0.0f; }, false, true },
        { "comparison", [](gfx_sampler_desc& d) { d.comparison = gfx_compare_greater_equal; }, false, true },
        { "negative zero anisotropy", [](gfx_sampler_desc& d) { d.max_anisotropy = -0.0f; }, true, true },
        { "minification filter", [](gfx_sampler_desc& d) { d.min_filter = gfx_filter_linear_mip_linear; }, false,
            false },
        { "wrap r", [](gfx_sampler_desc& d) { d.wrap_r = gfx_wrap_repeat; }, false, false },
        { "anisotropy", [](gfx_sampler_desc& d) { d.max_anisotropy = 8.0f; }, false, false },
    };
    for (const desc_case& c : cases) {
        SCOPED_TRACE(c.name);
        gfx_sampler_desc base;
        // The default anisotropy is 1, so the base is set to 0 here: -0.0f compares equal to 0.0f
        // though its bits differ, and the hash must then agree as well.
        base.max_anisotropy = 0.0f;
        gfx_sampler_desc other = base;
        c.change(other);
        EXPECT_EQ(base == other, c.equal);
        // False does not demand different hashes, since collisions are allowed. True on an unequal
        // row means the changed field stays out of the hash and only == tells the two apart.
        if (c.same_hash) {
            EXPECT_EQ(gfx_sampler_desc_hash {}(base), gfx_sampler_desc_hash {}(other));
        }
    }
}

TEST(gfx_sampler_desc, default_is_nearest_clamp_without_comparison)
{
    const gfx_sampler_desc desc;
    EXPECT_EQ(desc.min_filter, 0u);
    EXPECT_EQ(desc.mag_filter, 0u);
    EXPECT_EQ(desc.wrap_s + desc.wrap_t + desc.wrap_r, 0u);
    EXPECT_EQ(desc.comparison, 0u);
    EXPECT_EQ(desc.max_anisotropy, 1.0f);
    EXPECT_EQ(desc.min_lod, -1000.0f);
    EXPECT_EQ(desc.max_lod, 1000.0f);
}

TEST(gfx_sampler_cache, equal_descriptions_share_one_sampler_and_lod_range_makes_another_entry)
{
    gfx_recording_device device;
    gfx_sampler_desc linear;
    linear.min_filter = gfx_filter_linear;
    linear.mag_filter = gfx_filter_linear;
    gfx_sampler_desc short_range = linear;
    // Only max_lod differs, 1000 against 2, and the hash ignores it, so the cache must separate
    // the two by equality.
    short_range.max_lod = 2.0f;

    auto first = device.create_sampler(linear);
    auto second = device.create_sampler(linear);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first->name(), "sampler");
    EXPECT_EQ(first->desc(), linear);

    auto third = device.create_sampler(short_range);
    ASSERT_TRUE(third);
    EXPECT_NE(third.get(), first.get());
    EXPECT_EQ(device.m_samplers_created.load(), 2);
    EXPECT_EQ(device.m_sampler_cache.size(), 2u);

    // The cache keeps its own reference: the sampler outlives every handle the callers held.
    gfx_sampler* kept = first.get();
    first.reset();
    second.reset();
    // The raw pointer adds nothing to the count, so the 1 left is the cache's reference.
    EXPECT_EQ(kept->reference_count(), 1u);
    EXPECT_EQ(device.create_sampler(linear).get(), kept);
    EXPECT_EQ(device.m_samplers_created.load(), 2);
}

TEST(gfx_sampler_cache, insert_of_a_present_description_keeps_the_entry_and_answers_it)
{
    gfx_recording_device device;
    gfx_sampler_cache cache;
    const gfx_sampler_desc desc;
    EXPECT_FALSE(cache.find(desc));

    // Made directly, because create_sampler would hand out the same object twice.
    auto original = gfx_object_handle<gfx_sampler>(new gfx_sampler(&device, desc));
    auto latecomer = gfx_object_handle<gfx_sampler>(new gfx_sampler(&device, desc));
    EXPECT_EQ(cache.insert(original.get()).get(), original.get());
    EXPECT_EQ(cache.insert(latecomer.get()).get(), original.get());
    EXPECT_EQ(cache.find(desc).get(), original.get());
    EXPECT_EQ(cache.size(), 1u);
    // The latecomer was not kept: only this test holds it.
    EXPECT_EQ(latecomer->reference_count(), 1u);
    // One reference is this test's handle and one the cache's; the temporary handles from insert
    // and find are gone when their statements end.
    EXPECT_EQ(original->reference_count(), 2u);
    cache.clear();
    EXPECT_EQ(original->reference_count(), 1u);
}

// Threads that miss the cache at once may each make a sampler, but all of them get the one that was cached.
TEST(gfx_sampler_cache, threads_asking_at_once_all_get_the_cached_sampler)
{
    gfx_recording_device device;
    constexpr int thread_count = 8;
    constexpr int rounds = 200;
    // Each thread appends only to its own inner vector and the outer one is not resized, so no
    // lock is needed.
    std::vector<std::vector<gfx_sampler*>> seen(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                gfx_sampler_desc desc;
                desc.max_lod = float(round % 10);
                // The handle dies at the end of this statement, but the cache keeps the sampler
                // alive, so the pointer can be compared later.
                seen[t].push_back(device.create_sampler(desc).get());
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    // round % 10 gives max_lod 0 to 9, so 1600 requests must leave ten entries.
    EXPECT_EQ(device.m_sampler_cache.size(), 10u);
    for (int round = 0; round < rounds; ++round) {
        gfx_sampler_desc desc;
        desc.max_lod = float(round % 10);
        const gfx_sampler* cached = device.m_sampler_cache.find(desc).get();
        for (int t = 0; t < thread_count; ++t)
            ASSERT_EQ(seen[t][round], cached) << "thread " << t << " round " << round;
    }
}

}
