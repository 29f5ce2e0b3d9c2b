#include "platform/network_adapters.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/if_arp.h>

namespace fs = std::filesystem;

namespace {

// A stand-in for /sys/class/net with the entries the classifiers look at.
struct fake_sysfs {
    fake_sysfs()
    {
        char pattern[] = "/tmp/corvida_sysfs_XXXXXX";
        root = mkdtemp(pattern);
    }
    ~fake_sysfs() { fs::remove_all(root); }
    void add(const std::string& adapter, const std::string& entry) const
    {
        fs::create_directories(fs::path(root) / adapter / entry);
    }
    std::string root;
};

} // namespace

TEST(network_adapters, interface_types_follow_the_link_and_sysfs)
{
    fake_sysfs sys;
    sys.add("eth0", "device");
    sys.add("wlan0", "device");
    sys.add("wlan0", "wireless");
    sys.add("wlp2s0", "phy80211");

    EXPECT_EQ(platform_net_interface_type("eth0", ARPHRD_ETHER, sys.root), platform_if_type_ethernet);
    EXPECT_EQ(platform_net_interface_type("wlan0", ARPHRD_ETHER, sys.root), platform_if_type_wireless);
    EXPECT_EQ(platform_net_interface_type("wlp2s0", ARPHRD_ETHER, sys.root), platform_if_type_wireless);
    EXPECT_EQ(platform_net_interface_type("docker0", ARPHRD_ETHER, sys.root), platform_if_type_ethernet);
    EXPECT_EQ(platform_net_interface_type("lo", ARPHRD_LOOPBACK, sys.root), platform_if_type_loopback);
    EXPECT_EQ(platform_net_interface_type("tun0", ARPHRD_NONE, sys.root), platform_if_type_tunnel);
    EXPECT_EQ(platform_net_interface_type("sit0", ARPHRD_SIT, sys.root), platform_if_type_tunnel);
    EXPECT_EQ(platform_net_interface_type("ppp0", ARPHRD_PPP, sys.root), platform_if_type_ppp);
    EXPECT_EQ(platform_net_interface_type("ib0", ARPHRD_INFINIBAND, sys.root), platform_if_type_other);

    EXPECT_TRUE(platform_net_has_device("eth0", sys.root));
    EXPECT_FALSE(platform_net_has_device("docker0", sys.root));
    // Names are never allowed to walk out of the folder.
    sys.add("x", "device");
    EXPECT_FALSE(platform_net_has_device("../" + fs::path(sys.root).filename().string() + "/x", sys.root));
    EXPECT_FALSE(platform_net_has_device("..", sys.root + "/x"));
    EXPECT_FALSE(platform_net_has_device("", sys.root));
}

TEST(network_adapters, lists_the_machines_adapters)
{
    std::vector<platform_net_adapter> adapters;
    ASSERT_TRUE(platform_list_net_adapters(adapters).ok());
    // Every Linux network namespace has a loopback adapter; it must never pass for a wired one.
    bool saw_loopback = false;
    for (const platform_net_adapter& a : adapters) {
        EXPECT_FALSE(a.name.empty());
        EXPECT_LE(a.hardware_address.size(), 8u);
        if (a.name == "lo") {
            saw_loopback = true;
            EXPECT_EQ(a.interface_type, platform_if_type_loopback);
            EXPECT_FALSE(a.has_device);
        }
    }
    EXPECT_TRUE(saw_loopback);
}
