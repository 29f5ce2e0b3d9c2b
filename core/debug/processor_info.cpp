#include "core/debug/processor_info.h"

#include "core/debug/app_settings.h"
#include "core/types/command_line_options.h"
#include "platform/threads.h"

#include <cstdio>
#include <cstring>
#include <map>

namespace {

std::set<uint16_t> s_l3_set;
uint64_t s_l3_mask = 0;
bool s_has_microcode = false; // set once before main by cpu_description_init, read afterwards
uint64_t s_microcode = 0;

void replace_all(std::string& text, std::string_view what)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
}

std::string_view trim(std::string_view s)
{
    constexpr std::string_view blanks = " \r\n\t\v\f";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

void copy_text(char (&field)[256], const std::string& text) { std::snprintf(field, sizeof field, "%s", text.c_str()); }

}

app_settings& get_app_settings()
{
    static app_settings* record = [] {
        auto* r = new app_settings; // never destroyed: threads still running at exit may read it
        cpu_description_init(*r);
        return r;
    }();
    return *record;
}

namespace {
// The processor texts are known before main, as every reader expects.
[[maybe_unused]] const bool s_settings_ready = (get_app_settings(), true);
}

std::string cpu_clean_name(std::string_view name)
{
    std::string text(name);
    const size_t at = text.find('@');
    if (at != std::string::npos)
        text.erase(at == 0 ? 0 : at - 1); // the blank before the '@' goes too; a name that starts with '@' is all clock
    replace_all(text, "(R)");
    replace_all(text, "(TM)");
    return std::string(trim(text));
}

void cpu_description_set(app_settings& record, std::string_view name, uint32_t megahertz)
{
    const std::string clean = cpu_clean_name(name);
    const uint32_t band = megahertz / 400;
    char speed[64];
    std::snprintf(speed, sizeof speed, "%0.1f-%0.1f", band * 400 / 1000.0, (band * 400 + 400) / 1000.0);
    copy_text(record.processor_name, clean);
    char description[512];
    std::snprintf(description, sizeof description, "%s - Speed: %s GHz - Cores: %d", clean.c_str(), speed,
        platform_processor_count());
    copy_text(record.processor_description, description);
}

void cpu_description_init(app_settings& record)
{
    record.case_sensitive = app_case_sensitive_file_names;
    record.memory_size_class = 0;
    record.language.store(-1);
    record.processor_name[0] = '\0';
    record.processor_description[0] = '\0';
    const std::vector<platform_cpu_entry> cpus = platform_read_cpu_entries();
    if (!cpus.empty() && cpus.front().has_microcode) {
        s_has_microcode = true;
        s_microcode = cpus.front().microcode;
    }
    // The last processor that has a name or a clock writes the texts; the ones before it would be overwritten.
    for (auto cpu = cpus.rbegin(); cpu != cpus.rend(); ++cpu) {
        if (cpu->has_name || cpu->has_mhz) {
            cpu_description_set(record, cpu->has_name ? cpu->name : std::string(), cpu->has_mhz ? cpu->mhz : 0);
            break;
        }
    }
}

bool cpu_microcode(uint64_t& out)
{
    if (!s_has_microcode)
        return false;
    out = s_microcode;
    return true;
}

void l3_choose_processors(const std::vector<platform_l3_cache>& caches, bool ignore_l3_cache,
    std::set<uint16_t>& processors, uint64_t& affinity_mask)
{
    std::map<uint64_t, std::set<uint16_t>> by_size;
    for (const platform_l3_cache& cache : caches)
        if (cache.size_bytes > 0)
            by_size[cache.size_bytes].insert(cache.processors.begin(), cache.processors.end());
    // Equal caches give no reason to prefer some processors; only an extended L3 cache does.
    if (by_size.size() <= 1)
        return;
    processors = by_size.rbegin()->second;
    affinity_mask = 0;
    if (!ignore_l3_cache)
        for (uint16_t p : processors)
            affinity_mask |= uint64_t(1) << (p % 64);
}

void l3_cache_affinity_probe(const std::string& sysfs_cpu_root)
{
    l3_choose_processors(platform_read_l3_caches(sysfs_cpu_root),
        get_command_line_options().has_option("--ignore_l3_cache"), s_l3_set, s_l3_mask);
}

const std::set<uint16_t>& get_l3_cpu_set() { return s_l3_set; }

uint64_t get_l3_affinity_mask() { return s_l3_mask; }
