// Replays the seed corpus of every fuzz target of this program through its entry, with the normal compiler and
// the test build's sanitizers: the regression inputs of mended faults stay mended, and every target still runs.
// The seeds lie in fuzz/seeds/<target>/ beside the targets (CORVIDA_FUZZ_SEEDS, below the source tree).
#include "tools/testing/fuzz_target.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>

#ifndef CORVIDA_FUZZ_SEEDS
#error "CORVIDA_FUZZ_SEEDS names the seed folder below the source tree"
#endif

TEST(fuzz_replay, every_seed_of_every_target_ends_in_a_result)
{
    const char* source = std::getenv("CORVIDA_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "CORVIDA_SOURCE_DIR names the source tree";
    fuzz_install_alert_guard();
    const std::vector<fuzz_target_entry>& targets = fuzz_registered_targets();
    ASSERT_FALSE(targets.empty());
    for (const fuzz_target_entry& target : targets) {
        SCOPED_TRACE(target.name);
        const std::filesystem::path folder = std::filesystem::path(source) / CORVIDA_FUZZ_SEEDS / target.name;
        std::vector<std::filesystem::path> seeds;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.is_regular_file())
                seeds.push_back(entry.path());
        std::sort(seeds.begin(), seeds.end());
        EXPECT_FALSE(seeds.empty()) << "a target without seeds: " << folder;
        for (const std::filesystem::path& seed : seeds) {
            SCOPED_TRACE(seed.filename().string());
            std::ifstream in(seed, std::ios::binary);
            const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // An exact-size heap block, so that a read past the end shows.
            std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(data.size(), 1)]);
            std::copy(data.begin(), data.end(), exact.get());
            EXPECT_EQ(target.entry(exact.get(), data.size()), 0);
        }
    }
}
