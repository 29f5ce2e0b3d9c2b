#pragma once
// The processor description and the L3-cache processor set.
//
// cpu_description_init() runs once before main (the record's first use) and writes the cleaned processor name
// and a one-line description into app_settings; the log header and the analytics document print the
// description. l3_cache_affinity_probe() runs once early in start-up on the main thread, before any worker
// exists; afterwards the set and the mask are only read.

#include "platform/cpu_info.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct app_settings;

// Fills the processor texts (and the record's start values) from the processors the system describes; the
// texts of the last processor that has a name win. Both texts stay empty when nothing can be read. The system's
// description is read this once: it also keeps the first processor's microcode revision for cpu_microcode.
void cpu_description_init(app_settings& record);

// The first processor's microcode revision as cpu_description_init read it; false when the system gives none.
bool cpu_microcode(uint64_t& out);

// Cleans the name (drops the " @ clock" tail, "(R)" and "(TM)", surrounding blanks) and writes the name and
// "<name> - Speed: <band> GHz - Cores: <logical processors>", the band being the 400 MHz step that holds the
// clock ("2.8-3.2"). Texts are cut to 255 bytes.
void cpu_description_set(app_settings& record, std::string_view name, uint32_t megahertz);

// The name as cpu_description_set cleans it.
std::string cpu_clean_name(std::string_view name);

// Reads the cache topology and chooses the processors behind the largest L3 cache when the machine has L3
// caches of different sizes; the mask stays 0 with "--ignore_l3_cache".
void l3_cache_affinity_probe(const std::string& sysfs_cpu_root = "/sys/devices/system/cpu");

// The choice itself, for a given topology.
void l3_choose_processors(const std::vector<platform_l3_cache>& caches, bool ignore_l3_cache,
    std::set<uint16_t>& processors, uint64_t& affinity_mask);

// The processors that share the chosen L3 cache (empty when none was chosen).
const std::set<uint16_t>& get_l3_cpu_set();
// Bit (p mod 64) for every chosen processor p, or 0 (no pinning).
uint64_t get_l3_affinity_mask();
