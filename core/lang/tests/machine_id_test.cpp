/*
 * Tests which adapter gives the machine its identifier, how the text becomes a number, and what
 * happens on failure. The choice is checked directly on hand-made adapter lists, while the
 * complete path runs on an injected machine whose services replace the system's list and, where
 * given, the log permission. The last test uses the real system and so checks only the form of the
 * answer.
 */
#include "core/lang/machine_id.h"
#include "core/lang/tests/lang_test_support.h"

#include <gtest/gtest.h>

namespace {

// A device is assumed unless a case says otherwise, so a false in the tables below marks a
// bridge-like adapter.
platform_net_adapter adapter(std::vector<uint8_t> address, int32_t type, bool has_device = true)
{
    platform_net_adapter a;
    a.name = "net";
    a.hardware_address = std::move(address);
    a.interface_type = type;
    a.has_device = has_device;
    return a;
}

constexpr int32_t wired = platform_if_type_ethernet;
constexpr int32_t wireless = platform_if_type_wireless;

// Gives get_machine_id a machine of the test's making for one scope, and the shell's log gate when one is given.
class injected_machine {
public:
    // The list is captured by value, so the service keeps its own copy after the constructor's
    // argument is gone.
    explicit injected_machine(
        std::vector<platform_net_adapter> adapters, bool fail = false, std::function<bool()> may_log = {})
        : m_services({
            .list_adapters =
                [adapters, fail](std::vector<platform_net_adapter>& out) {
                    // Stands for a system that cannot list its adapters, which is a different path
                    // from a list without a usable one.
                    if (fail)
                        return err_from_errno(EMFILE, "getifaddrs");
                    out = adapters;
                    return err_no_error;
                },
            .may_log = std::move(may_log),
        })
    {
    }

private:
    // The services stay installed as long as this object lives, so it must be a named variable,
    // not a temporary.
    UTL_scoped_services<machine_id_services> m_services;
};

} // namespace

TEST(machine_id, choice_of_adapter)
{
    struct machine_case {
        const char* name;
        std::vector<platform_net_adapter> adapters;
        const char* want; // null: no machine id
    };
    // The addresses are picked so that a simpler rule would fail. In the first case the wireless
    // text "00:1A..." is lower than "10:00...", yet the wired one wins because kind is compared
    // before text. In the two-byte case "00:FF..." is lower than "FE:00..." but loses as virtual.
    const machine_case cases[] = {
        { "wired before wireless",
            { adapter({ 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E }, wireless), adapter({ 0x10, 0, 0, 0, 0, 1 }, wired) },
            "10:00:00:00:00:01" },
        { "ties go to the lower text",
            { adapter({ 0xAA, 0, 0, 0, 0, 1 }, wired), adapter({ 0x0A, 0, 0, 0, 0, 2 }, wired) }, "0A:00:00:00:00:02" },
        { "only hypervisor adapters",
            { adapter({ 0x08, 0x00, 0x27, 0x12, 0x34, 0x56 }, wired), adapter({ 0x00, 0x0C, 0x29, 0, 0, 1 }, wired) },
            "00:0C:29:00:00:01" },
        { "a real wireless adapter before a hypervisor's wired one",
            { adapter({ 0x00, 0x50, 0x56, 0, 0, 1 }, wired), adapter({ 0xF0, 1, 2, 3, 4, 5 }, wireless) },
            "F0:01:02:03:04:05" },
        { "adapters without a device rank with the virtual ones",
            { adapter({ 0x02, 0x42, 0xAC, 0x11, 0, 2 }, wired, false), adapter({ 0x3C, 1, 2, 3, 4, 5 }, wireless) },
            "3C:01:02:03:04:05" },
        { "a bridge when nothing else is there", { adapter({ 0x02, 0x42, 0xAC, 0x11, 0, 2 }, wired, false) },
            "02:42:AC:11:00:02" },
        { "the two-byte prefix",
            { adapter({ 0x00, 0xFF, 1, 2, 3, 4 }, wired), adapter({ 0xFE, 0, 0, 0, 0, 9 }, wired) },
            "FE:00:00:00:00:09" },
        { "loopback, tunnels and odd lengths never count",
            { adapter({ 0, 0, 0, 0, 0, 0 }, platform_if_type_loopback),
                adapter({ 1, 2, 3, 4, 5, 6 }, platform_if_type_tunnel), adapter({ 1, 2, 3, 4, 5, 6, 7, 8 }, wired),
                adapter({}, wired) },
            nullptr },
        { "no adapters at all", {}, nullptr },
    };
    for (const machine_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The marker shows that a failed choice writes nothing, not even an empty string.
        std::string id = "untouched";
        EXPECT_EQ(choose_machine_id(c.adapters, id), c.want != nullptr);
        EXPECT_EQ(id, c.want ? c.want : "untouched");
    }
}

TEST(machine_id, machine_number)
{
    EXPECT_EQ(machine_number_from_id("00:0C:29:AB:CD:EF"), 0x000C29ABCDEFull);
    EXPECT_EQ(machine_number_from_id("FF:FF:FF:FF:FF:FF"), 0xFFFFFFFFFFFFull);
    // Five values stop the scan short of six.
    EXPECT_EQ(machine_number_from_id("00:0C:29:AB:CD"), 0u);
    // All six values are read here, but the trailing blank makes the text longer than the part
    // consumed.
    EXPECT_EQ(machine_number_from_id("00:0C:29:AB:CD:EF "), 0u);
    EXPECT_EQ(machine_number_from_id(""), 0u);

    // The address carries a hypervisor prefix; being the only adapter, it is still chosen.
    injected_machine machine({ adapter({ 0x00, 0x0C, 0x29, 0xAB, 0xCD, 0xEF }, wired) });
    std::string id;
    ASSERT_TRUE(get_machine_id(id));
    EXPECT_EQ(id, "00:0C:29:AB:CD:EF");
    uint64_t number = 0;
    ASSERT_TRUE(get_machine_number(number));
    EXPECT_EQ(number, 0x000C29ABCDEFull);
}

TEST(machine_id, failures_leave_the_output_alone_and_are_logged)
{
    log_capture log;
    {
        // The empty list plays no part: the service reports an error before it fills anything.
        injected_machine machine({}, true);
        std::string id = "untouched";
        uint64_t number = 77;
        EXPECT_FALSE(get_machine_id(id));
        EXPECT_FALSE(get_machine_number(number));
        EXPECT_EQ(id, "untouched");
        EXPECT_EQ(number, 77u);
    }
    // This machine was given no log gate, and without one the failure line is written.
    EXPECT_NE(log.text().find("E/SYS: Could not get machine id"), std::string::npos);

    // A worker thread of the running program stays quiet.
    const size_t before = log.text().size();
    {
        const auto never = [] { return false; };
        // Here listing succeeds and the choice fails, as loopback is neither wired nor wireless,
        // so the gate is tested on the other failure path.
        injected_machine machine({ adapter({ 1, 2, 3, 4, 5, 6 }, platform_if_type_loopback) }, false, never);
        std::string id;
        EXPECT_FALSE(get_machine_id(id));
    }
    // An unchanged length proves that nothing at all was logged, whereas a search would still find
    // the line from the first block.
    EXPECT_EQ(log.text().size(), before);
}

TEST(machine_id, this_machine)
{
    // Whatever this machine has, the answer is well-formed or a clean "no".
    std::string id;
    if (get_machine_id(id)) {
        // Six pairs of digits and five colons make 17 characters.
        EXPECT_EQ(id.size(), 17u);
        EXPECT_NE(machine_number_from_id(id), 0u);
    }
}
