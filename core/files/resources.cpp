/*
 * Finds embedded files by name in tables registered beforehand. Each lookup scans the tables in
 * order of registration under one lock. The registry stores only pointers to the tables, so a
 * found entry stays valid after the lock is released and when more tables are added.
 */
#include "core/files/resources.h"

#include "core/types/str_utils.h"

#include <mutex>
#include <vector>

namespace {

struct resource_table {
    const resource_entry* entries;
    size_t count;
};

// Built on first use, so registration from another translation unit's static initialiser finds it ready.
struct resource_registry {
    std::mutex lock;
    std::vector<resource_table> tables;
};

resource_registry& registry()
{
    static auto* instance = new resource_registry; // never destroyed: lookups may come during exit
    return *instance;
}

const resource_entry* find(std::string_view name)
{
    resource_registry& r = registry();
    std::lock_guard guard(r.lock);
    for (const resource_table& table : r.tables)
        for (size_t i = 0; i < table.count; ++i)
            if (str_equal_nocase(table.entries[i].name, name))
                return &table.entries[i];
    return nullptr;
}

} // namespace

void resource_register_table(const resource_entry* entries, size_t count)
{
    resource_registry& r = registry();
    std::lock_guard guard(r.lock);
    r.tables.push_back({ entries, count });
}

bool strip_resource_prefix(std::string& path)
{
    // The prefix is compared with case, unlike the names; "RESOURCE:" alone passes and leaves an
    // empty path.
    static constexpr std::string_view prefix = "RESOURCE:";
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
        return false;
    path.erase(0, prefix.size());
    return true;
}

bool resource_exists(std::string_view name) { return find(name) != nullptr; }

const uint8_t* resource_load(std::string_view name, uint32_t& size)
{
    const resource_entry* entry = find(name);
    // A resource too large for the 32-bit size is refused here, although resource_exists still
    // finds it.
    if (!entry || entry->size > UINT32_MAX)
        return nullptr;
    size = static_cast<uint32_t>(entry->size);
    return entry->data;
}
