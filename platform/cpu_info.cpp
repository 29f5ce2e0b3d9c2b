/*
 * Turns the text that Linux publishes under /proc and /sys into processor records, level-3 cache
 * records and processor counts. The parsers work on text alone, while the readers fetch the files
 * and pass their contents to them. Clocks come from cpuinfo first and are then replaced by sysfs
 * values where those can be read. Text or files that cannot be used give an empty list, a zero or
 * a skipped record, not an error code. Nothing is kept between calls.
 */
#include "platform/cpu_info.h"

#include "platform/threads.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sched.h>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

// Only narrows the view: the result points into the caller's text and must not outlive it. The
// casts are needed because isspace is undefined for negative char values.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Reads to the end of the stream and never asks for a size, since files in /proc and /sys do not
// report their real length. An empty file counts as read; out is untouched when the file cannot be
// opened.
bool read_text(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

bool read_u64(const std::string& path, uint64_t& out)
{
    std::string text;
    if (!read_text(path, text))
        return false;
    // The first character must be a digit because strtoull would accept a minus sign and wrap the
    // value, and would give 0 for plain words. What follows the digits is ignored.
    const std::string t(trim(text));
    if (t.empty() || !std::isdigit(static_cast<unsigned char>(t[0])))
        return false;
    out = std::strtoull(t.c_str(), nullptr, 10);
    return true;
}

// Digits only, with no sign or space, and empty text is not a number.
bool is_number(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> list_folder(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return names;
    while (dirent* e = readdir(dir))
        names.emplace_back(e->d_name);
    closedir(dir);
    // readdir promises no order. The sort is by text, so "cpu10" comes before "cpu2"; "." and ".."
    // are in the list, and callers filter by name.
    std::sort(names.begin(), names.end());
    return names;
}

}

std::vector<platform_cpu_entry> platform_parse_cpuinfo(std::string_view text)
{
    std::vector<platform_cpu_entry> entries;
    platform_cpu_entry current;
    bool in_block = false;
    // Ends a block at a blank line, at the next "processor" line or at the end of the text.
    // Without an open block it adds nothing, so repeated blank lines leave no empty entries.
    auto finish = [&] {
        if (in_block)
            entries.push_back(current);
        current = platform_cpu_entry();
        in_block = false;
    };
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (trim(line).empty()) {
            finish();
            continue;
        }
        // Splits at the first colon, so a value that itself contains colons stays whole.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view key = trim(line.substr(0, colon));
        const std::string value(trim(line.substr(colon + 1)));
        if (key == "processor") {
            finish();
            in_block = true;
            current.number = std::atoi(value.c_str());
        } else if (key == "model name") {
            in_block = true;
            current.has_name = true;
            current.name = value;
        } else if (key == "cpu MHz") {
            in_block = true;
            current.has_mhz = !value.empty();
            // The fraction is cut off, not rounded: "2893.437" becomes 2893.
            current.mhz = static_cast<uint32_t>(std::strtod(value.c_str(), nullptr));
        } else if (key == "microcode") {
            in_block = true;
            current.has_microcode = !value.empty();
            // Base 0 lets the prefix decide: "0xf0" is read as hexadecimal, 240.
            current.microcode = std::strtoull(value.c_str(), nullptr, 0);
        }
    }
    finish();
    return entries;
}

std::vector<platform_cpu_entry> platform_read_cpu_entries(
    const std::string& cpuinfo_path, const std::string& sysfs_cpu_root)
{
    std::string text;
    if (!read_text(cpuinfo_path, text))
        return {};
    std::vector<platform_cpu_entry> entries = platform_parse_cpuinfo(text);
    for (platform_cpu_entry& e : entries) {
        // A block that had no "processor" line keeps -1 and has no sysfs folder to look in.
        if (e.number < 0)
            continue;
        // "cpu MHz" is the momentary clock; the nominal one, where the driver publishes it, is steadier.
        const std::string freq = sysfs_cpu_root + "/cpu" + std::to_string(e.number) + "/cpufreq/";
        uint64_t khz = 0;
        // The maximum is tried only when the base frequency cannot be read; if both fail, the
        // cpuinfo clock stays.
        if (read_u64(freq + "base_frequency", khz) || read_u64(freq + "cpuinfo_max_freq", khz)) {
            e.has_mhz = true;
            // sysfs counts in kHz: 3600000 becomes 3600 MHz.
            e.mhz = static_cast<uint32_t>(khz / 1000);
        }
    }
    return entries;
}

std::vector<uint16_t> platform_parse_cpu_list(std::string_view text)
{
    // The set sorts and drops repeats: "3,1-3" gives 1, 2, 3.
    std::set<uint16_t> cpus;
    text = trim(text);
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view part = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const size_t dash = part.find('-');
        const std::string_view first = part.substr(0, dash);
        // A single number is treated as a range of one, so "8" runs from 8 to 8.
        const std::string_view last = dash == std::string_view::npos ? first : part.substr(dash + 1);
        if (!is_number(first) || !is_number(last))
            return {};
        const long a = std::strtol(std::string(first).c_str(), nullptr, 10);
        const long b = std::strtol(std::string(last).c_str(), nullptr, 10);
        // One bad range rejects the whole list instead of returning part of it. Overlong digits
        // saturate in strtol and fail here too.
        if (a > b || b > 0xFFFF)
            return {};
        // The counter is a long because a 16-bit one would wrap after 65535 and never pass b.
        for (long i = a; i <= b; ++i)
            cpus.insert(static_cast<uint16_t>(i));
    }
    return { cpus.begin(), cpus.end() };
}

uint64_t platform_parse_cache_size(std::string_view text)
{
    text = trim(text);
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0)
        return 0;
    // "32768K" gives 32768 shifted left by 10, or 33554432 bytes. The unit must match exactly, so
    // "KB" gives 0.
    uint64_t value = std::strtoull(std::string(text.substr(0, digits)).c_str(), nullptr, 10);
    const std::string_view unit = text.substr(digits);
    if (unit == "K")
        value <<= 10;
    else if (unit == "M")
        value <<= 20;
    else if (unit == "G")
        value <<= 30;
    else if (!unit.empty())
        return 0;
    return value;
}

std::vector<platform_l3_cache> platform_read_l3_caches(const std::string& sysfs_cpu_root)
{
    // Every processor lists the caches it sits behind, so one cache shows up once per sharing processor: keep
    // one record per distinct processor set.
    std::map<std::vector<uint16_t>, uint64_t> caches;
    for (const std::string& cpu : list_folder(sysfs_cpu_root)) {
        // Keeps "cpu0" and "cpu12" but drops "cpu" itself and neighbours such as "cpufreq".
        if (cpu.size() < 4 || cpu.compare(0, 3, "cpu") != 0 || !is_number(std::string_view(cpu).substr(3)))
            continue;
        const std::string cache_root = sysfs_cpu_root + "/" + cpu + "/cache";
        for (const std::string& index : list_folder(cache_root)) {
            if (index.compare(0, 5, "index") != 0)
                continue;
            const std::string folder = cache_root + "/" + index + "/";
            uint64_t level = 0;
            std::string size_text, list_text;
            if (!read_u64(folder + "level", level) || level != 3)
                continue;
            if (!read_text(folder + "size", size_text) || !read_text(folder + "shared_cpu_list", list_text))
                continue;
            const uint64_t size = platform_parse_cache_size(size_text);
            std::vector<uint16_t> cpus = platform_parse_cpu_list(list_text);
            // An empty processor set must not become a key, as unrelated caches would then merge
            // under it.
            if (size == 0 || cpus.empty())
                continue;
            // emplace keeps the first record for a set: eight processors that all report "0-7"
            // leave one cache.
            caches.emplace(std::move(cpus), size);
        }
    }
    std::vector<platform_l3_cache> out;
    // The map orders by processor list, so the cache of 0-7 comes before that of 8-15.
    for (auto& [cpus, size] : caches)
        out.push_back({ size, cpus });
    return out;
}

int platform_process_affinity_count()
{
    // cpu_set_t has a fixed size, and the call fails when the kernel's mask is larger; the
    // system's count then stands in.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return platform_system_affinity_count();
    return CPU_COUNT(&set);
}

int platform_system_affinity_count() { return platform_processor_count(); }
