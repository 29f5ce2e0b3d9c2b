/*
 * Picks one network adapter address as a stable name for the machine and converts it to a number.
 * Each request lists the adapters afresh, through an installed service or the platform, then sorts
 * the usable ones into real and virtual groups and takes the first of the better group. The number
 * is parsed back from the chosen text, so text and number always describe the same adapter. A
 * failed listing and an empty choice end in the same log line.
 */
#include "core/lang/machine_id.h"

#include "core/debug/debug_log.h"
#include "core/types/str_utils.h"

#include <algorithm>
#include <cstdio>

namespace {

struct candidate {
    uint8_t kind; // 0 wired, 1 wireless
    std::string text;
};

bool has_virtual_prefix(const std::string& text)
{
    for (const std::string& prefix : virtual_adapter_prefixes()) {
        // Only as many characters as the prefix has are compared, so the two-byte "00:FF" works
        // beside the three-byte entries.
        if (text.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

err_code_t list_adapters(std::vector<platform_net_adapter>& out)
{
    const auto services = UTL_services<machine_id_services>::get();
    return services->list_adapters ? services->list_adapters(out) : platform_list_net_adapters(out);
}

void log_failure()
{
    const auto services = UTL_services<machine_id_services>::get();
    if (!services->may_log || services->may_log())
        debug_log_printf(3, "SYS", "Could not get machine id");
}

} // namespace

const std::vector<std::string>& virtual_adapter_prefixes()
{
    // The letters must stay upper case, because the comparison is with text made by "%02X".
    static const std::vector<std::string> prefixes = { "00:05:69", "00:0C:29", "00:50:56", "00:1C:42", "00:03:FF",
        "00:15:5D", "00:0F:4B", "00:16:3E", "08:00:27", "00:FF" };
    return prefixes;
}

bool choose_machine_id(const std::vector<platform_net_adapter>& adapters, std::string& out)
{
    std::vector<candidate> real;
    std::vector<candidate> virtual_ones;
    for (const platform_net_adapter& a : adapters) {
        // The six reads from b below rely on this length check.
        if (a.hardware_address.size() != 6)
            continue;
        uint8_t kind;
        if (a.interface_type == platform_if_type_ethernet)
            kind = 0;
        else if (a.interface_type == platform_if_type_wireless)
            kind = 1;
        else
            continue;
        const uint8_t* b = a.hardware_address.data();
        candidate c { kind, string_printf("%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]) };
        // Bridges, veth pairs and container links carry made-up addresses that change with the containers, so
        // they rank with the hypervisors' adapters.
        if (has_virtual_prefix(c.text) || !a.has_device)
            virtual_ones.push_back(std::move(c));
        else
            real.push_back(std::move(c));
    }
    const auto order
        = [](const candidate& a, const candidate& b) { return a.kind != b.kind ? a.kind < b.kind : a.text < b.text; };
    // Sorting removes the influence of the system's enumeration order. The text is fixed-width
    // upper-case hexadecimal, so its order is also the numeric order of the addresses.
    std::sort(real.begin(), real.end(), order);
    std::sort(virtual_ones.begin(), virtual_ones.end(), order);
    if (!real.empty()) {
        out = real.front().text;
        return true;
    }
    // Reached only without a real adapter: a real wireless one beats a virtual wired one, as kind
    // counts only within a group.
    if (!virtual_ones.empty()) {
        out = virtual_ones.front().text;
        return true;
    }
    return false;
}

bool get_machine_id(std::string& out)
{
    std::vector<platform_net_adapter> adapters;
    // The choice runs only after a successful listing, and it writes out only when it succeeds, so
    // a failure leaves the caller's text alone.
    if (list_adapters(adapters).failed() || !choose_machine_id(adapters, out)) {
        log_failure();
        return false;
    }
    return true;
}

uint64_t machine_number_from_id(const std::string& id)
{
    unsigned int v[6] = {};
    int consumed = 0;
    const int read
        = std::sscanf(id.c_str(), "%x:%x:%x:%x:%x:%x%n", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &consumed);
    // "%n" is not counted in the result, so six means every value was read. The length comparison
    // rejects trailing text: with a blank after the last pair, 17 of 18 characters are consumed.
    if (read != 6 || static_cast<size_t>(consumed) != id.size())
        return 0;
    uint64_t number = 0;
    // The first value moves up 40 bits and the last stays in place: "00:0C:29:AB:CD:EF" becomes
    // 0x000C29ABCDEF. The cast comes before the shift because 40 bits would not fit an unsigned
    // int.
    for (int i = 0; i < 6; ++i)
        number += static_cast<uint64_t>(v[i]) << (8 * (5 - i));
    return number;
}

bool get_machine_number(uint64_t& out)
{
    std::string id;
    if (!get_machine_id(id))
        return false;
    out = machine_number_from_id(id);
    return true;
}
