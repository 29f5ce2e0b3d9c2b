#pragma once
// What the system tells about its processors (stand-in for the processor registry keys, the cache topology
// query and the affinity masks): /proc/cpuinfo and /sys/devices/system/cpu.
//
// Plain readers without state; callable from any thread. The readers take the file or folder to read so that
// tests can hand them a prepared copy.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One logical processor as /proc/cpuinfo describes it.
struct platform_cpu_entry {
    int number = -1;
    bool has_name = false;
    std::string name; // the brand text ("model name"), unchanged
    bool has_mhz = false;
    uint32_t mhz = 0; // the nominal clock in whole MHz
    bool has_microcode = false;
    uint64_t microcode = 0;
};

// Every processor block of a /proc/cpuinfo text, in file order.
std::vector<platform_cpu_entry> platform_parse_cpuinfo(std::string_view text);

// The processors of this machine. The clock is the nominal one where sysfs knows it (base frequency, else the
// maximum), otherwise what /proc/cpuinfo reports. Empty when /proc/cpuinfo cannot be read.
std::vector<platform_cpu_entry> platform_read_cpu_entries(
    const std::string& cpuinfo_path = "/proc/cpuinfo", const std::string& sysfs_cpu_root = "/sys/devices/system/cpu");

// One level-3 cache: its size and the logical processors (numbered as the system numbers them) that share it.
struct platform_l3_cache {
    uint64_t size_bytes = 0;
    std::vector<uint16_t> processors; // ascending
};

// Every distinct level-3 cache below sysfs_cpu_root (".../cpuN/cache/indexM/"), each listed once however many
// processors report it. Empty when the system publishes no cache topology.
std::vector<platform_l3_cache> platform_read_l3_caches(const std::string& sysfs_cpu_root = "/sys/devices/system/cpu");

// A sysfs processor list such as "0-3,8,10-11" as ascending numbers; empty for text that is not a list.
std::vector<uint16_t> platform_parse_cpu_list(std::string_view text);

// A sysfs cache size such as "32768K" in bytes; 0 when unreadable.
uint64_t platform_parse_cache_size(std::string_view text);

// The number of processors this process may run on, and the number the system has online (the same reading as
// platform_processor_count).
int platform_process_affinity_count();
int platform_system_affinity_count();
