#pragma once
// The machine's network adapters with their hardware addresses (stand-in for GetAdaptersAddresses):
// getifaddrs for the link-level addresses, /sys/class/net for what kind of adapter each one is.
//
// Adapters are reported with the interface type numbers Windows uses (IANA ifType), so that the machine
// identifier's rules read the same here: an Ethernet link is wired unless the kernel lists it as wireless.
// An adapter without /sys/class/net/<name>/device (a bridge, veth, tun, docker0) has no hardware behind it.
// Any thread.

#include "core/types/err_code.h"

#include <cstdint>
#include <string>
#include <vector>

inline constexpr int32_t platform_if_type_other = 1;
inline constexpr int32_t platform_if_type_ethernet = 6;
inline constexpr int32_t platform_if_type_ppp = 23;
inline constexpr int32_t platform_if_type_loopback = 24;
inline constexpr int32_t platform_if_type_wireless = 71;
inline constexpr int32_t platform_if_type_tunnel = 131;

struct platform_net_adapter {
    std::string name; // "eth0"
    std::vector<uint8_t> hardware_address; // as the link reports it; 6 bytes for Ethernet and Wi-Fi
    int32_t interface_type = platform_if_type_other;
    bool has_device = false; // backed by a device; false for virtual adapters
};

// The adapters in the order the system lists them. On failure out is empty and the error is errno's.
err_code_t platform_list_net_adapters(std::vector<platform_net_adapter>& out);

// Where the kernel describes the adapters; tests point the classifiers at a folder of their own.
inline constexpr const char* platform_sysfs_net_root = "/sys/class/net";

// The interface type of an adapter from its ARP hardware type (ARPHRD_*) and, for Ethernet, whether the
// kernel lists it as wireless under sysfs_net_root.
int32_t platform_net_interface_type(
    const std::string& name, uint16_t arp_hardware_type, const std::string& sysfs_net_root);

// Whether sysfs_net_root/<name>/device exists. A name that could leave the folder ('/', "." or "..") has none.
bool platform_net_has_device(const std::string& name, const std::string& sysfs_net_root);
