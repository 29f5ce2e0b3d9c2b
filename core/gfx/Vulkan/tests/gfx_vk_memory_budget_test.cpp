// The memory controller's budget, pressure, budget watch, size parser and developer commands, on the fake device
// memory: heaps, budgets and usage that the CPU driver cannot show.

#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_allocator.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/Vulkan/gfx_vk_memory_report.h"
#include "core/gfx/Vulkan/tests/gfx_vk_fake_device_memory.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_command_line.h"
#include "core/gfx/gfx_memory_controller.h"
#include "core/gfx/gfx_reports.h"
#include "tools/testing/test_folder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Runs the memory controller on a fake device memory and checks the budgets, usage, pressure
// levels, log lines and command output that come back. A test describes heaps and memory types to
// an mb_rig, sets the fake's budgets, then calls build, which moves the fake into a new
// controller. From then on the test changes budgets or usage through rig.fake and calls
// update_frame so that the controller takes a new sample. Results are read from the controller's
// getters, from the text a command returns, or from the log file that mb_log_capture reads back.
constexpr uint64_t mb_mib = uint64_t(1) << 20;
constexpr uint64_t mb_gib = uint64_t(1) << 30;

constexpr VkMemoryPropertyFlags mb_device_local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags mb_host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// A controller on a fake device memory, built after the test has set the fake's budgets (the first budget sample
// is taken at construction). Background work runs inline, so a defragmentation started by the watch has ended
// (there is no device, so nothing to offer) by the time the call that started it returns.
struct mb_rig {
    // Belongs to pending until build moves it into the controller. The move changes the owner but
    // not the address, so this pointer stays usable for as long as the controller lives.
    gfx_vk_fake_device_memory* fake = nullptr; // owned by the controller
    std::unique_ptr<gfx_vk_fake_device_memory> pending;
    std::unique_ptr<gfx_vk_memory_controller> controller;
    // Counts calls of the out-of-memory hook, which only adds one here, so a test can go on after
    // an allocation failure and check that the path was taken.
    int out_of_memory_ends = 0;

    // The first number of a memory type is the index of its heap, so { 1, mb_host } is a host type
    // on the second heap.
    mb_rig(const std::vector<gfx_vk_fake_heap>& heaps, const std::vector<gfx_vk_fake_memory_type>& types)
        : pending(std::make_unique<gfx_vk_fake_device_memory>(heaps, types))
    {
        // Set in the body because fake is declared before pending: an initialiser for it would run
        // while pending does not exist yet.
        fake = pending.get();
    }

    // Call it once per rig. The move leaves pending empty, so a second call would hand the new
    // controller a null device memory. With memory_budget false the controller is told that the
    // budget extension is absent.
    gfx_vk_memory_controller& build(gfx_vk_memory_options options = {}, bool memory_budget = true)
    {
        gfx_vk_memory_device_facts facts;
        facts.memory_budget = memory_budget;
        gfx_vk_memory_hooks hooks;
        hooks.should_defer = [] { return false; };
        hooks.run_in_background = [](std::function<void()> work) { work(); };
        // The hook keeps the address of this rig, so the rig must not be moved or copied once
        // build has run.
        hooks.on_out_of_memory = [this] { ++out_of_memory_ends; };
        controller
            = std::make_unique<gfx_vk_memory_controller>(nullptr, std::move(pending), facts, options, std::move(hooks));
        return *controller;
    }
};

// An empty device_budget means no user limit. The text goes to the controller unparsed, so tests
// can also pass values that do not parse.
gfx_vk_memory_options mb_options(std::string device_budget = {}, bool screw_the_budget = false)
{
    gfx_vk_memory_options options;
    options.device_budget = std::move(device_budget);
    options.screw_the_budget = screw_the_budget;
    options.register_commands = false;
    return options;
}

// A request for size bytes of memory type 0.
gfx_vk_memory_request mb_request(uint64_t size)
{
    gfx_vk_memory_request request;
    // In the field order of VkMemoryRequirements: size, alignment, memoryTypeBits. The bit mask 1
    // allows type 0 alone and has to agree with memory_type below.
    request.requirements = { size, 256, 1 };
    request.memory_type = 0;
    return request;
}

// The options of a controller that registers the developer commands.
gfx_vk_memory_options mb_command_options()
{
    gfx_vk_memory_options options = mb_options();
    options.register_commands = true;
    return options;
}

// The debug log of one step, in a folder of the test's own.
class mb_log_capture {
public:
    // The folder member is constructed before this body runs, so its path is ready. The log is set
    // up through free functions and not per object, so keep one capture alive at a time.
    mb_log_capture() { debug_log_init(m_folder.path()); }
    // This body runs before m_folder is destroyed, so the log is shut down while its folder still
    // exists.
    ~mb_log_capture() { debug_log_shutdown(); }
    std::string text() const
    {
        // Lines may still be waiting to be written, so without the flush a count could miss the
        // latest ones.
        debug_log_flush_all();
        // If the file cannot be opened the result is an empty string, and count then returns 0 for
        // any text that is not empty.
        std::ifstream file(m_folder / "Corvida Installer Log.txt");
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
    size_t count(const std::string& needle) const
    {
        const std::string all = text();
        size_t found = 0;
        // The search resumes one character after the last hit, so overlapping matches count too:
        // "aa" is found twice in "aaa".
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++found;
        return found;
    }

private:
    test_folder m_folder;
};

// The owner side of the pressure logic: records each new level.
class mb_front_controller final : public gfx_memory_controller {
public:
    mb_front_controller()
        : gfx_memory_controller(nullptr)
    {
    }
    std::vector<gfx_memory_pressure> levels; // written under the controller's lock
    void on_memory_pressure_changed(gfx_memory_pressure level) override { levels.push_back(level); }
    gfx_object_handle<gfx_perf_report_container> create_perf_report() override { return {}; }
};

} // namespace

// The size parser returns 0 for refused text, so a plain "0" looks the same to a caller as a
// failure.
TEST(gfx_vk_memory_size, parses_numbers_with_lower_case_units_and_rejects_the_rest)
{
    struct row {
        const char* text;
        uint64_t bytes;
    };
    // 1.5gb is 1.5 * 1073741824 = 1610612736, while 1.5 without a unit is cut down to 1 byte.
    // 17179869184gb is 2^34 * 2^30 = 2^64, the first value that no longer fits and would wrap to
    // 0.
    const row rows[] = {
        { "512", 512 },
        { "1.5gb", 1610612736 },
        { "64kb", 65536 },
        { "3mb", 3 * mb_mib },
        { "2b", 2 },
        { "1.5", 1 },
        { "2GB", 0 }, // upper case units are unknown
        { "0", 0 },
        { "", 0 },
        { "12tb", 0 },
        { "-5", 0 },
        // Too large for 64 bits: refused instead of wrapped into some other size.
        { "17179869184gb", 0 },
        { "18446744073709551616", 0 },
        { "99999999999999999999999999999999999999999999999gb", 0 },
    };
    for (const row& r : rows)
        EXPECT_EQ(gfx_vk_parse_size(r.text), r.bytes) << r.text;

    uint64_t value = 0;
    // Success is returned apart from the value, so the whole 64-bit range is usable, up to 2^64 -
    // 1 here. One more overflows and is refused below, as are a sign, a leading space and trailing
    // letters.
    EXPECT_TRUE(gfx_vk_parse_index("18446744073709551615", value));
    EXPECT_EQ(value, UINT64_MAX);
    for (const char* bad : { "18446744073709551616", "", "-1", "7x", " 7" })
        EXPECT_FALSE(gfx_vk_parse_index(bad, value)) << bad;
}

TEST(gfx_vk_memory_budget, the_sample_sums_device_heaps_each_capped_by_the_user_limit)
{
    struct row {
        const char* cap;
        // The limit applies to each device heap before the sum, not to the total. With 2gb the
        // heaps give 2 GiB + 200 MiB; with 100mb both are cut, giving 100 + 100 = 200 MiB.
        uint64_t expected;
    };
    // Two device heaps (the second has a host-visible type) and a host heap, which never counts.
    const row rows[] = {
        { "", 7 * mb_gib + 200 * mb_mib }, { "2gb", 2 * mb_gib + 200 * mb_mib }, { "100mb", 200 * mb_mib },
        { "bogus", 7 * mb_gib + 200 * mb_mib }, // a value that does not parse is no cap
    };
    for (const row& r : rows) {
        mb_rig rig({ { 8 * mb_gib, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT }, { 256 * mb_mib, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT },
                       { 16 * mb_gib, 0 } },
            { { 0, mb_device_local }, { 1, mb_device_local | mb_host }, { 2, mb_host } });
        rig.fake->set_heap_budget(0, 7 * mb_gib);
        rig.fake->set_heap_budget(1, 200 * mb_mib);
        // Large enough to show up in the sum under any of these limits if the host heap were
        // counted by mistake.
        rig.fake->set_heap_budget(2, 12 * mb_gib);
        gfx_vk_memory_controller& controller = rig.build(mb_options(r.cap));
        EXPECT_EQ(controller.get_device_budget(), r.expected) << r.cap;
    }
}

TEST(gfx_vk_memory_budget, the_reported_budget_is_the_mean_of_the_last_64_frames)
{
    mb_rig rig({ { 4 * mb_gib, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT } }, { { 0, mb_device_local } });
    rig.fake->set_heap_budget(0, mb_gib);
    gfx_vk_memory_controller& controller = rig.build(mb_options());
    EXPECT_EQ(controller.get_device_budget(), mb_gib);

    // A sudden drop: the reported budget follows only as the mean moves.
    rig.fake->set_heap_budget(0, 512 * mb_mib);
    // The second sample, after the one taken at construction: (1024 + 512) / 2 = 768 MiB.
    controller.update_frame();
    EXPECT_EQ(controller.get_device_budget(), 768 * mb_mib);
    // Runs 62 more frames, which with the two samples so far fills the ring with exactly 64.
    for (int frame = 2; frame < 64; ++frame)
        controller.update_frame();
    // One sample of 1024 MiB and 63 of 512 MiB: 33280 / 64 = 520 MiB.
    EXPECT_EQ(controller.get_device_budget(), (mb_gib + 63 * 512 * mb_mib) / 64);
    controller.update_frame(); // the first sample leaves the ring
    EXPECT_EQ(controller.get_device_budget(), 512 * mb_mib);

    // The limit command takes effect with the next sample, not before.
    controller.set_device_budget_cap(256 * mb_mib);
    EXPECT_EQ(controller.get_device_budget(), 512 * mb_mib);
    controller.update_frame();
    // The new sample is min(512, 256) = 256 MiB and replaces one of the 64, so the mean moves only
    // to 32512 / 64 = 508 MiB.
    EXPECT_EQ(controller.get_device_budget(), (63 * 512 * mb_mib + 256 * mb_mib) / 64);
}

TEST(gfx_vk_memory_budget, usage_counts_allocations_and_driver_usage_but_not_free_room_in_blocks)
{
    // Without the budget extension the allocator's own block bytes are the usage: a small allocation in a large
    // block counts as its own size, since new allocations reuse the rest of the block.
    mb_rig rig({ { 4 * mb_gib, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT } }, { { 0, mb_device_local } });
    gfx_vk_memory_controller& controller = rig.build(mb_options(), false);
    EXPECT_EQ(controller.get_device_usage(), 0u);

    gfx_vk_allocation* allocation = controller.allocate(mb_request(mb_mib), true);
    ASSERT_NE(allocation, nullptr);
    gfx_vk_budget budgets[VK_MAX_MEMORY_HEAPS] {};
    controller.read_heap_budgets(budgets, false);
    // Guards the next check: if the block were exactly as large as the allocation, counting block
    // bytes or allocation bytes would give the same answer.
    ASSERT_GT(budgets[0].statistics.block_bytes, mb_mib) << "the allocation should sit in a larger block";
    EXPECT_EQ(controller.get_device_usage(), mb_mib);
    controller.free_allocation(allocation);
    // Usage falls to zero with the last allocation, whether or not the allocator keeps the empty
    // block for reuse.
    EXPECT_EQ(controller.get_device_usage(), 0u);
}

TEST(gfx_vk_memory_budget, the_watch_logs_once_per_excursion_and_starts_the_defragmenter_within_the_reserve)
{
    // One device-local heap (reserve 256 MiB) with a budget of 1 GiB; the driver's usage is set per row.
    struct row {
        const char* name;
        uint64_t usage;
        // Stored straight into the controller's counter, so no real allocations have to be freed.
        // No row with a count of 0 starts a run.
        uint32_t deletions;
        bool screw_the_budget;
        size_t overstepped; // "has overstepped its budget!" lines after two frames
        size_t notified; // "Notifying user" lines after two frames
        bool defragmenter_started;
    };
    // The first row lies inside the 256 MiB reserve without passing the budget, so it starts a run
    // but logs no excursion. At 300 MiB below, 724 + 256 = 980 MiB stays under 1024 and nothing
    // starts. An excess of 100 MiB is logged but is less than the reserve, so the user is not
    // notified; an excess of 2 GiB is.
    const row rows[] = {
        { "exactly at the budget", mb_gib, 3, false, 0, 0, true },
        { "more than the reserve below it", mb_gib - 300 * mb_mib, 3, false, 0, 0, false },
        { "within the reserve above it", mb_gib + 100 * mb_mib, 0, false, 1, 0, false },
        { "far above, no deletions", 3 * mb_gib, 0, false, 1, 1, false },
        { "far above, with deletions", 3 * mb_gib, 4, false, 1, 1, true }, // notified once the run has ended
        { "far above, budget ignored", 3 * mb_gib, 4, true, 0, 0, false },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        mb_rig rig({ { 4 * mb_gib, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT } }, { { 0, mb_device_local } });
        rig.fake->set_heap_budget(0, mb_gib);
        gfx_vk_memory_controller& controller = rig.build(mb_options({}, r.screw_the_budget));
        // Created after the controller, so it is destroyed first and the log is already shut down
        // when the controller goes.
        mb_log_capture log;
        rig.fake->set_external_usage(0, r.usage);
        controller.m_deletions.store(r.deletions);
        controller.update_frame();
        // The second frame shows that a lasting excursion is logged once and not per frame. Where
        // the first frame ran the defragmenter, the deletion count is 0 by now, so no second run
        // starts.
        controller.update_frame();
        EXPECT_EQ(log.count("Memory heap 0 has overstepped its budget!"), r.overstepped);
        EXPECT_EQ(log.count("Notifying user that heap 0 has overstepped its budget"), r.notified);
        EXPECT_EQ(log.count("Defragmentation finished"), r.defragmenter_started ? 1u : 0u);
        // A finished run starts the deletion count again; a run that never started leaves it.
        EXPECT_EQ(controller.deletions(), r.defragmenter_started ? 0u : r.deletions);
        EXPECT_FALSE(controller.is_defragmenting());
    }
}

TEST(gfx_vk_memory_budget, a_heap_back_within_its_budget_is_reported_again_on_its_next_excursion)
{
    mb_rig rig({ { 4 * mb_gib, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT } }, { { 0, mb_device_local } });
    rig.fake->set_heap_budget(0, mb_gib);
    gfx_vk_memory_controller& controller = rig.build(mb_options());
    mb_log_capture log;
    // Frames one and two form one excursion, the third frame at 512 MiB ends it, and the fourth
    // starts another. Logging per frame would give three lines instead of two.
    for (uint64_t usage : { 3 * mb_gib, 3 * mb_gib, mb_gib / 2, 3 * mb_gib }) {
        rig.fake->set_external_usage(0, usage);
        controller.update_frame();
    }
    EXPECT_EQ(log.count("Memory heap 0 has overstepped its budget!"), 2u);
    EXPECT_EQ(log.count("Notifying user that heap 0 has overstepped its budget"), 2u);
    // Four is the two overstepped lines plus the two notifications, as the figures are logged with
    // both. A budget of exactly 1 GiB prints as 1024.00 mb, not as 1.00 gb.
    EXPECT_EQ(log.count("Heap usage is 3.00 gb (3221225472 bytes), heap budget is 1024.00 mb (1073741824 bytes)"), 4u);
}

TEST(gfx_vk_memory_budget, pressure_levels_follow_usage_and_heavy_pressure_reaches_the_back_end)
{
    // Declared before the rig so that it outlives the controller, which is given its address
    // below.
    mb_front_controller front;
    mb_rig rig({ { 4 * mb_gib, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT } }, { { 0, mb_device_local } });
    rig.fake->set_heap_budget(0, 2 * mb_gib);
    gfx_vk_memory_controller& controller = rig.build(mb_options());
    controller.attach_controller(&front);
    // Attaching already passes on the budget sampled at construction, with no frame in between.
    ASSERT_TRUE(front.budget_known());
    EXPECT_EQ(front.last_budget(), 2 * mb_gib);
    // Taken from the shared threshold function, so the test follows along if the threshold values
    // change.
    const gfx_memory_thresholds thresholds = gfx_memory_thresholds_for_budget(2 * mb_gib);
    EXPECT_EQ(front.level(), gfx_memory_pressure_negative);

    rig.fake->set_external_usage(0, thresholds.heavy + 16 * mb_mib);
    controller.update_frame();
    EXPECT_EQ(front.level(), gfx_memory_pressure_heavy);
    EXPECT_TRUE(controller.is_heavy());

    rig.fake->set_external_usage(0, 0);
    controller.update_frame();
    EXPECT_EQ(front.level(), gfx_memory_pressure_negative);
    EXPECT_FALSE(controller.is_heavy());
    // Only changes are reported: the starting negative level is not in the list, and the two
    // frames add one entry each.
    EXPECT_EQ(
        front.levels, (std::vector<gfx_memory_pressure> { gfx_memory_pressure_heavy, gfx_memory_pressure_negative }));
}

TEST(gfx_vk_memory_commands, register_while_the_command_line_is_there_and_go_with_the_controller)
{
    // Has to exist before build, since the commands are registered while the controller is
    // constructed, and it must outlive the rig, whose end removes them again.
    gfx_vk_test_command_line command_line;
    {
        mb_rig rig({ { mb_gib, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT } }, { { 0, mb_device_local } });
        rig.build(mb_command_options());
        std::vector<std::string> syntaxes;
        for (const auto& [id, command] : command_line.commands)
            syntaxes.push_back(command.first);
        // Compares order as well as content, so a new command or a changed registration order
        // means updating this list.
        EXPECT_EQ(syntaxes,
            (std::vector<std::string> { "gfx defragment run", "gfx defragment forever", "gfx defragment pause",
                "gfx defragment unpause", "gfx memory explode <int>", "gfx memory info", "gfx memory dump",
                "gfx memory allocate <string> <int>", "gfx memory limit <string>" }));
    }
    // The inner scope has destroyed the rig and its controller by now, so a command left here
    // would refer to a controller that is gone.
    EXPECT_TRUE(command_line.commands.empty());
}

TEST(gfx_vk_memory_commands, info_lists_heaps_with_their_memory_types)
{
    gfx_vk_test_command_line command_line;
    // Type 0 sits on heap 1 and types 1 and 2 on heap 0, so the output shows that types are
    // grouped by heap and keep their device-wide index.
    mb_rig rig({ { mb_gib, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT }, { 3 * mb_gib / 2, 0 } },
        { { 1, mb_host }, { 0, mb_device_local }, { 0, mb_device_local | mb_host } });
    rig.build(mb_command_options());
    EXPECT_EQ(command_line.run("gfx memory info"),
        "Total of 2 heaps:\n"
        "\tHeap 0 - Flags: VK_MEMORY_HEAP_DEVICE_LOCAL_BIT, size: 1024.00 mb\n"
        "\t\tMemory type 1, flags: VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT\n"
        "\t\tMemory type 2, flags: VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT|VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT|"
        "VK_MEMORY_PROPERTY_HOST_COHERENT_BIT\n"
        "\tHeap 1 - Flags: VkMemoryHeapFlags(0), size: 1.50 gb\n"
        "\t\tMemory type 0, flags: VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT|VK_MEMORY_PROPERTY_HOST_COHERENT_BIT\n");
}

TEST(gfx_vk_memory_commands, allocate_and_limit_refuse_what_they_cannot_serve_without_ending_the_program)
{
    gfx_vk_test_command_line command_line;
    std::vector<gfx_vk_fake_memory_type> types;
    // Eight types on a single heap make 7 the highest valid index, the number quoted in the
    // refusals below.
    for (uint32_t i = 0; i < 8; ++i)
        types.push_back({ 0, mb_device_local });
    mb_rig rig({ { mb_gib, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT } }, types);
    gfx_vk_memory_controller& controller = rig.build(mb_command_options());

    struct row {
        const char* line;
        const char* output;
    };
    // A refused index or size is echoed as it was typed, which also works for numbers too long for
    // 64 bits. A limit of 0 counts as a parse failure, because the parser returns 0 for bad text.
    const row rows[] = {
        { "gfx memory allocate 64kb 99", "Invalid memory type index 99, max index: 7" },
        { "gfx memory allocate 64kb 99999999999999999999999",
            "Invalid memory type index 99999999999999999999999, max index: 7" },
        { "gfx memory allocate 2GB 0", "Failed to parse size '2GB'\n" },
        { "gfx memory allocate 99999999999999999999999gb 0", "Failed to parse size '99999999999999999999999gb'\n" },
        // Larger than the heap: the allocation's own size check would have ended the program.
        { "gfx memory allocate 64gb 0", "Failed to allocate memory of size 64.00 gb from heap 0\n" },
        { "gfx memory limit 0", "Failed to parse size '0'\n" },
        { "gfx memory limit 1.5gb", "Setting memory limit to 1.50 gb\n" },
    };
    // The rows share one controller and run in order, so the checks after the loop see the
    // combined effect of them all.
    for (const row& r : rows)
        EXPECT_EQ(command_line.run(r.line), r.output) << r.line;
    // Only the last row sets a limit: 1.5 * 2^30 = 1610612736 bytes.
    EXPECT_EQ(controller.device_budget_cap(), 1610612736u);
    EXPECT_EQ(rig.out_of_memory_ends, 0);
    EXPECT_EQ(rig.fake->live_memory_objects(), 0u) << "a refused command allocates nothing";

    const std::string allocated = command_line.run("gfx memory allocate 1mb 3");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The budget figures that follow are left unchecked.
    EXPECT_EQ(allocated.rfind("Allocated 1024.00 kb from heap 0. Budget: ", 0), 0u) << allocated;
    // The memory stays allocated after the command returns, and the dump below relies on that to
    // show one block with one allocation for type 3.
    EXPECT_EQ(rig.fake->live_memory_objects(), 1u);
    const std::string dump = command_line.run("gfx memory dump");
    EXPECT_NE(dump.find("Heap statistics:\n\tInfo for heap: 0\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\tInfo for memory type: 3, heap: 0\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\t\tBlock count: 1, allocation count: 1\n"), std::string::npos) << dump;
}

TEST(gfx_vk_memory_commands, explode_ends_through_the_out_of_memory_path_and_refuses_bad_numbers)
{
    gfx_vk_test_command_line command_line;
    mb_rig rig({ { mb_gib, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT } }, { { 0, mb_device_local }, { 0, mb_device_local } });
    rig.build(mb_command_options());
    mb_log_capture log;

    // Does not fit in 64 bits, so it is refused before any allocation and the hook is not called.
    EXPECT_EQ(command_line.run("gfx memory explode 77777777777777777777777"),
        "Invalid memory type index 77777777777777777777777, max index: 1");
    EXPECT_EQ(rig.out_of_memory_ends, 0);

    // The hook returns here, so the command does too, with no output of its own; the details go to
    // the log.
    EXPECT_EQ(command_line.run("gfx memory explode 1"), "");
    EXPECT_EQ(rig.out_of_memory_ends, 1);
    EXPECT_EQ(log.count("Failed to allocate from memory index 1. Tried 1 times."), 1u);
    EXPECT_EQ(log.count("Information for generic allocations:"), 1u);

    // Index 2 is one past the last type but does parse as a number. It is not refused like the one
    // above: it reaches the out-of-memory hook with a different log message.
    EXPECT_EQ(command_line.run("gfx memory explode 2"), "");
    EXPECT_EQ(rig.out_of_memory_ends, 2);
    EXPECT_EQ(log.count("Failed to find a valid memory type index."), 1u);
}

TEST(gfx_vk_memory_commands, defragment_commands_toggle_forever_and_count_pauses)
{
    gfx_vk_test_command_line command_line;
    mb_rig rig({ { mb_gib, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT } }, { { 0, mb_device_local } });
    gfx_vk_memory_controller& controller = rig.build(mb_command_options());

    // A run that starts and ends sets the deletion count back to 0; one that does not start leaves it.
    controller.m_deletions.store(7);
    EXPECT_EQ(command_line.run("gfx defragment pause"), "");
    // Pauses are counted, not switched on and off, so each one needs its own unpause.
    EXPECT_EQ(controller.defrag_paused(), 1);
    EXPECT_EQ(command_line.run("gfx defragment run"), "");
    // The marker value 7 is untouched, which shows that the paused defragmenter did not start.
    EXPECT_EQ(controller.deletions(), 7u);
    EXPECT_EQ(command_line.run("gfx defragment unpause"), "");
    EXPECT_EQ(command_line.run("gfx defragment run"), "");
    EXPECT_EQ(controller.deletions(), 0u);

    controller.m_deletions.store(5);
    EXPECT_EQ(command_line.run("gfx defragment forever"), "Defragmenter is running forever\n");
    EXPECT_EQ(controller.deletions(), 0u) << "turning it on starts a run";
    EXPECT_TRUE(controller.m_defrag_forever.load());
    // Stored again because the run just started has cleared it; a value other than 0 is needed to
    // tell whether turning the mode off starts another run.
    controller.m_deletions.store(5);
    EXPECT_EQ(command_line.run("gfx defragment forever"), "Defragmenter is no longer running forever\n");
    EXPECT_EQ(controller.deletions(), 5u) << "turning it off starts nothing";

    // Unpausing without a pause leaves the count at -1, which keeps the defragmenter paused.
    EXPECT_EQ(command_line.run("gfx defragment unpause"), "");
    EXPECT_EQ(controller.defrag_paused(), -1);
    EXPECT_EQ(command_line.run("gfx defragment run"), "");
    // The run was refused at -1 just as it was at 1 earlier; the successful run above had a count
    // of 0.
    EXPECT_EQ(controller.deletions(), 5u);
}

TEST(gfx_vk_memory_reports, the_budget_table_has_a_row_per_heap_with_its_flags)
{
    mb_rig rig(
        { { mb_gib, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT }, { 2 * mb_gib, 0 } }, { { 0, mb_device_local }, { 1, mb_host } });
    rig.fake->set_heap_budget(0, 900 * mb_mib);
    rig.fake->set_heap_budget(1, mb_gib);
    gfx_vk_memory_controller& controller = rig.build(mb_options());
    gfx_vk_allocation* allocation = controller.allocate(mb_request(mb_mib), true);
    ASSERT_NE(allocation, nullptr);

    gfx_vk_budget budgets[VK_MAX_MEMORY_HEAPS] {};
    // Read while the allocation is live and with no change before the table is made, so both see
    // the same figures. Block bytes and usage depend on the allocator's block size and are
    // therefore taken from here, not written as constants.
    controller.read_heap_budgets(budgets, false);
    const std::string csv = gfx_vk_budget_csv(controller.memory_properties(), controller.allocator());
    // The fixed figures are 1 MiB = 1048576 allocated, 900 MiB = 943718400 and 1 GiB = 1073741824
    // of budget. The last column stays empty, hence the comma at the end of both rows.
    const std::string expected = "Type,Block Bytes,Allocation Bytes,Usage,Budget,Dedicated\n"
                                 "VK_MEMORY_HEAP_DEVICE_LOCAL_BIT,"
        + std::to_string(budgets[0].statistics.block_bytes) + ",1048576," + std::to_string(budgets[0].usage)
        + ",943718400,\n"
          "VkMemoryHeapFlags(0),0,0,"
        + std::to_string(budgets[1].usage) + ",1073741824,\n";
    EXPECT_EQ(csv, expected);
    controller.free_allocation(allocation);
}
