/*
 * Checks the processor texts written into an app_settings record, the defaults of the shared
 * record, and the choice of processors by L3 cache size. The text and cache tests are tables of
 * inputs with expected results, and SCOPED_TRACE names the failing row.
 */
#include "core/debug/app_settings.h"
#include "core/debug/processor_info.h"
#include "platform/threads.h"

#include <gtest/gtest.h>

TEST(processor_info, names_are_cleaned_and_the_clock_banded)
{
    struct cpu_case {
        const char* name;
        uint32_t mhz;
        const char* clean;
        const char* band;
    };
    // Bands are 0.4 GHz wide and include their lower edge: 3192 / 400 gives band 7, which starts
    // at 2.8, while 4000 falls in 4.0-4.4 and not in the band below. The clock comes from the
    // number passed in, not from the text after '@', which is dropped.
    const cpu_case cases[] = {
        { "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", 3192, "Intel Core i7-8700 CPU", "2.8-3.2" },
        { "  AMD Ryzen 9 7950X3D 16-Core Processor  ", 4000, "AMD Ryzen 9 7950X3D 16-Core Processor", "4.0-4.4" },
        { "Intel(R) Xeon(R) CPU(TM)", 0, "Intel Xeon CPU", "0.0-0.4" },
        { "@ 2.00GHz", 399, "", "0.0-0.4" },
        { "\tAMD EPYC\r\n", 2095, "AMD EPYC", "2.0-2.4" },
    };
    // The count differs between machines, so the expected text is built from the same call instead
    // of a constant.
    const int cores = platform_processor_count();
    for (const cpu_case& c : cases) {
        SCOPED_TRACE(c.name);
        app_settings record;
        cpu_description_set(record, c.name, c.mhz);
        EXPECT_EQ(std::string(record.processor_name), c.clean);
        EXPECT_EQ(std::string(record.processor_description),
            std::string(c.clean) + " - Speed: " + c.band + " GHz - Cores: " + std::to_string(cores));
    }
}

TEST(processor_info, overlong_names_are_cut_to_the_record)
{
    app_settings record;
    // The description adds speed and core text to the name, so it overflows as well; both must
    // stop at 255 characters.
    cpu_description_set(record, std::string(400, 'n'), 1000);
    EXPECT_EQ(std::string(record.processor_name).size(), 255u);
    EXPECT_EQ(std::string(record.processor_description).size(), 255u);
}

TEST(processor_info, the_record_starts_with_its_defaults)
{
    // This is the shared record, so these checks hold as long as no test run earlier in the
    // process has changed it; the tests above use local records.
    const app_settings& s = get_app_settings();
    EXPECT_EQ(s.case_sensitive, 1);
    EXPECT_LT(s.language.load(), 0);
    EXPECT_FALSE(s.alert_dialogs_ready.load());
}

TEST(processor_info, only_an_extended_l3_cache_pins_processors)
{
    struct l3_case {
        const char* name;
        std::vector<platform_l3_cache> caches;
        bool ignore;
        std::set<uint16_t> want_set;
        uint64_t want_mask;
    };
    // Processors are chosen when one cache is larger than another: 96 MiB against 32 MiB picks 0
    // and 1, which gives mask 0x3. With ignore set the set is still filled but the mask stays 0.
    // Processors 64 and 65 are expected as bits 0 and 1.
    const l3_case cases[] = {
        { "none", {}, false, {}, 0 },
        { "one cache", { { 32u << 20, { 0, 1, 2, 3 } } }, false, {}, 0 },
        { "equal caches", { { 32u << 20, { 0, 1 } }, { 32u << 20, { 2, 3 } } }, false, {}, 0 },
        { "96 and 32", { { 32u << 20, { 4, 5 } }, { 96u << 20, { 0, 1 } } }, false, { 0, 1 }, 0x3 },
        { "ignored", { { 32u << 20, { 4, 5 } }, { 96u << 20, { 0, 1 } } }, true, { 0, 1 }, 0 },
        { "beyond 64", { { 32u << 20, { 0 } }, { 96u << 20, { 64, 65 } } }, false, { 64, 65 }, 0x3 },
    };
    for (const l3_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<uint16_t> set;
        uint64_t mask = 0;
        l3_choose_processors(c.caches, c.ignore, set, mask);
        EXPECT_EQ(set, c.want_set);
        EXPECT_EQ(mask, c.want_mask);
    }
}
