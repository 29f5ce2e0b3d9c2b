/*
 * Checks the platform queries for processors, caches, memory, system version, error texts and the
 * performance counter. The parsers get fixed strings, and the processor and cache readers get
 * small imitations of the /proc and /sys files built in a temporary folder, so their exact results
 * do not depend on the machine. Memory, kernel version and counter come from the running system,
 * so those tests mostly check relations between the figures instead of fixed values.
 */
#include "platform/cpu_info.h"
#include "platform/memory_status.h"
#include "platform/os_error_text.h"
#include "platform/os_version.h"
#include "platform/perf_counter.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// A temporary folder that goes away with the test.
struct temp_folder {
    temp_folder()
    {
        // mkdtemp writes the chosen name over the six X's, so this must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/corvida_platform_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~temp_folder() { fs::remove_all(path); }
    void write(const std::string& relative, const std::string& text) const
    {
        const fs::path p = path / relative;
        fs::create_directories(p.parent_path());
        // The stream is a temporary that closes at the end of this statement, so the text is in
        // the file before a reader opens it.
        std::ofstream(p) << text;
    }
    fs::path path;
};

// One cpuN/cache/indexM entry of a sysfs tree.
void add_cache(
    const temp_folder& root, int cpu, int index, int level, const std::string& size, const std::string& shared)
{
    const std::string base = "cpu" + std::to_string(cpu) + "/cache/index" + std::to_string(index) + "/";
    root.write(base + "level", std::to_string(level) + "\n");
    root.write(base + "size", size + "\n");
    root.write(base + "shared_cpu_list", shared + "\n");
}

}

TEST(platform_cpu_info, parses_every_processor_block)
{
    // The second block lacks a microcode line and has a fractional clock: the flag must stay false
    // there instead of carrying over from the first block, and 800.5 must come out as 800.
    const char* text = "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8700 CPU @ "
                       "3.20GHz\ncpu MHz\t\t: 3192.000\nmicrocode\t: 0xde\n\n"
                       "processor\t: 1\nmodel name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\ncpu MHz\t\t: 800.5\n\n";
    const std::vector<platform_cpu_entry> cpus = platform_parse_cpuinfo(text);
    ASSERT_EQ(cpus.size(), 2u);
    EXPECT_EQ(cpus[0].number, 0);
    EXPECT_EQ(cpus[0].name, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
    EXPECT_EQ(cpus[0].mhz, 3192u);
    EXPECT_TRUE(cpus[0].has_microcode);
    EXPECT_EQ(cpus[0].microcode, 0xdeu);
    EXPECT_EQ(cpus[1].number, 1);
    EXPECT_EQ(cpus[1].mhz, 800u);
    EXPECT_FALSE(cpus[1].has_microcode);
}

TEST(platform_cpu_info, prefers_the_nominal_clock_that_sysfs_publishes)
{
    temp_folder root;
    root.write("cpuinfo",
        "processor\t: 0\nmodel name\t: X\ncpu MHz\t\t: 800.0\n\nprocessor\t: 1\nmodel name\t: X\n"
        "cpu MHz\t\t: 800.0\n");
    // sysfs gives kHz, so 3200000 means 3200 MHz. Each processor has just one of the two files,
    // and either must win over the 800 MHz in cpuinfo.
    root.write("sys/cpu0/cpufreq/base_frequency", "3200000\n");
    root.write("sys/cpu1/cpufreq/cpuinfo_max_freq", "4000000\n");
    const auto cpus = platform_read_cpu_entries((root.path / "cpuinfo").string(), (root.path / "sys").string());
    ASSERT_EQ(cpus.size(), 2u);
    EXPECT_EQ(cpus[0].mhz, 3200u);
    EXPECT_EQ(cpus[1].mhz, 4000u);
    EXPECT_TRUE(platform_read_cpu_entries((root.path / "missing").string()).empty());
}

TEST(platform_cpu_info, lists_and_sizes_parse)
{
    // Ranges include both ends, and the newline that sysfs puts at the end is accepted.
    EXPECT_EQ(platform_parse_cpu_list("0-3,8,10-11\n"), (std::vector<uint16_t> { 0, 1, 2, 3, 8, 10, 11 }));
    EXPECT_EQ(platform_parse_cpu_list("5"), (std::vector<uint16_t> { 5 }));
    // A reversed or non-numeric range gives an empty list.
    EXPECT_TRUE(platform_parse_cpu_list("3-1").empty());
    EXPECT_TRUE(platform_parse_cpu_list("a-b").empty());
    // K and M are powers of 1024, a bare number is bytes, and text without a number gives 0.
    EXPECT_EQ(platform_parse_cache_size("32768K"), 32768u * 1024);
    EXPECT_EQ(platform_parse_cache_size("96M\n"), 96u << 20);
    EXPECT_EQ(platform_parse_cache_size("512"), 512u);
    EXPECT_EQ(platform_parse_cache_size("lots"), 0u);
}

TEST(platform_cpu_info, each_l3_cache_is_listed_once)
{
    temp_folder root;
    // Two CCDs: processors 0-3 behind a 96 MiB cache, 4-7 behind a 32 MiB one; every processor reports its own.
    for (int cpu = 0; cpu < 8; ++cpu) {
        // A level 1 entry for each processor, which the reader must leave out of its result.
        add_cache(root, cpu, 0, 1, "32K", std::to_string(cpu));
        // 98304K is 96 * 1024K, hence the 96u << 20 expected below. The eight level 3 reports
        // describe two caches, told apart by their shared lists.
        add_cache(root, cpu, 3, 3, cpu < 4 ? "98304K" : "32768K", cpu < 4 ? "0-3" : "4-7");
    }
    // This folder name also begins with "cpu" but no number follows, so it must not be taken for a
    // processor.
    root.write("cpufreq/policy0", "not a processor\n");
    const std::vector<platform_l3_cache> caches = platform_read_l3_caches(root.path.string());
    ASSERT_EQ(caches.size(), 2u);
    EXPECT_EQ(caches[0].processors, (std::vector<uint16_t> { 0, 1, 2, 3 }));
    EXPECT_EQ(caches[0].size_bytes, 96u << 20);
    EXPECT_EQ(caches[1].processors, (std::vector<uint16_t> { 4, 5, 6, 7 }));
    EXPECT_TRUE(platform_read_l3_caches((root.path / "none").string()).empty());
}

TEST(platform_memory, figures_are_plausible)
{
    platform_memory_status m;
    ASSERT_TRUE(platform_global_memory_status(m));
    EXPECT_GT(m.total_physical, 0u);
    EXPECT_LE(m.available_physical, m.total_physical);
    // The page file total has to include physical memory, so this holds on a machine without swap
    // too.
    EXPECT_GE(m.total_page_file, m.total_physical);
    EXPECT_GT(m.total_virtual, 0u);
    EXPECT_LE(m.available_virtual, m.total_virtual);

    platform_process_memory p;
    ASSERT_TRUE(platform_process_memory_counters(p));
    EXPECT_GT(p.working_set, 0u);
    EXPECT_GE(p.peak_working_set, p.working_set);
    EXPECT_GE(p.peak_virtual_size, p.virtual_size);
    // The second argument replaces the status file that is read; one that cannot be opened must
    // give false.
    EXPECT_FALSE(platform_process_memory_counters(p, "/nonexistent/status"));
}

TEST(platform_os, release_numbers_and_uname)
{
    // Starting at -1 shows that the parser really stores the 0 expected for build.
    int major = -1, minor = -1, build = -1;
    platform_parse_release("6.1.0-18-amd64", major, minor, build);
    EXPECT_EQ(major, 6);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(build, 0);
    platform_parse_release("5.15", major, minor, build);
    EXPECT_EQ(minor, 15);
    EXPECT_EQ(build, 0);
    platform_parse_release("weird", major, minor, build);
    EXPECT_EQ(major, 0);

    platform_os_version v;
    ASSERT_TRUE(platform_get_os_version(v));
    EXPECT_EQ(v.system, "Linux");
    EXPECT_GT(v.major, 0);
}

TEST(platform_os, error_texts_and_counter)
{
    // 183 is the Windows code ERROR_ALREADY_EXISTS, so the texts follow Windows numbering and not
    // errno. Both 0 and an unknown number give an empty text.
    EXPECT_EQ(platform_os_error_text(183), "Cannot create a file when that file already exists.");
    EXPECT_EQ(platform_os_error_text(0), "");
    EXPECT_EQ(platform_os_error_text(987654), "");
    const uint64_t a = platform_perf_counter();
    const uint64_t b = platform_perf_counter();
    // Equality is allowed because two reads in a row may fall on the same tick.
    EXPECT_LE(a, b);
    // A frequency of 1000000000 makes one tick a nanosecond.
    EXPECT_EQ(platform_perf_frequency(), 1000000000u);
}
