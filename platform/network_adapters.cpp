/*
 * Walks the system's interface list, keeps the link-level entries and turns each into an adapter
 * record. The link's ARP type picks the interface type; sysfs is asked only whether an Ethernet
 * link is wireless and whether a device stands behind the name. Both questions go through one
 * helper that checks the name before building a path. No state is kept between calls.
 */
#include "platform/network_adapters.h"

#include <cerrno>
#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

bool safe_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool sys_entry_exists(const std::string& root, const std::string& name, const char* entry)
{
    if (!safe_name(name))
        return false;
    const std::string path = root + "/" + name + "/" + entry;
    struct stat st;
    // Any failure of stat, not just a missing entry, reads as absent, so an Ethernet link whose
    // entries cannot be reached counts as wired.
    return stat(path.c_str(), &st) == 0;
}

} // namespace

int32_t platform_net_interface_type(
    const std::string& name, uint16_t arp_hardware_type, const std::string& sysfs_net_root)
{
    switch (arp_hardware_type) {
    case ARPHRD_ETHER:
        // Wi-Fi drivers present an Ethernet link; the kernel marks them with these entries.
        if (sys_entry_exists(sysfs_net_root, name, "wireless") || sys_entry_exists(sysfs_net_root, name, "phy80211"))
            return platform_if_type_wireless;
        return platform_if_type_ethernet;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
        return platform_if_type_wireless;
    case ARPHRD_LOOPBACK:
        return platform_if_type_loopback;
    case ARPHRD_PPP:
        return platform_if_type_ppp;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
    case ARPHRD_NONE: // tun, WireGuard
        return platform_if_type_tunnel;
    default:
        return platform_if_type_other;
    }
}

bool platform_net_has_device(const std::string& name, const std::string& sysfs_net_root)
{
    return sys_entry_exists(sysfs_net_root, name, "device");
}

err_code_t platform_list_net_adapters(std::vector<platform_net_adapter>& out)
{
    out.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return err_from_errno(errno, "getifaddrs");
    // Each adapter appears once per address family; its AF_PACKET entry carries the link-level address.
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before the
        // family is read through it.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || !a->ifa_name)
            continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        platform_net_adapter adapter;
        adapter.name = a->ifa_name;
        // sll_addr has room for 8 bytes, but a link may report a longer address (InfiniBand's has
        // 20): the copy then stops at 8, while Ethernet's 6 are taken whole.
        const size_t length = link->sll_halen <= sizeof link->sll_addr ? link->sll_halen : sizeof link->sll_addr;
        adapter.hardware_address.assign(link->sll_addr, link->sll_addr + length);
        adapter.interface_type = platform_net_interface_type(adapter.name, link->sll_hatype, platform_sysfs_net_root);
        adapter.has_device = platform_net_has_device(adapter.name, platform_sysfs_net_root);
        out.push_back(std::move(adapter));
    }
    // The records hold their own copies of the name and address bytes, so none points into the
    // list once it is freed.
    freeifaddrs(list);
    return err_no_error;
}
