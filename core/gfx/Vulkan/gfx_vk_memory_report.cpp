// Memory reports, the log dumps and the developer commands of the memory controller.
//
// Index:
//   the size parser
//   the budget table and the two perf reports
//   the controller's memory report, log dump and start-up layout
//   the commands

#include "core/gfx/Vulkan/gfx_vk_memory_report.h"

#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_allocator.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"
#include "core/types/UTL_services.h"

#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// ---- the size parser -------------------------------------------------------------------------------------------

uint64_t gfx_vk_parse_size(std::string_view text)
{
    // The text is split at the first character that is neither a digit nor a dot: "1.5gb" gives
    // the number "1.5" and the unit "gb", so 1.5 * 1073741824 = 1610612736 bytes. A sign or a
    // leading space leaves the number empty and lands in the unit, which then matches nothing and
    // gives 0.
    size_t digits = 0;
    while (digits < text.size() && ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.'))
        ++digits;
    // Copied into a string because atof needs a terminating zero, which a view into a longer text
    // does not have.
    const std::string number(text.substr(0, digits));
    const std::string_view unit = text.substr(digits);
    // Units are lower case and matched by prefix, so "mbytes" counts as "mb", while "MB" or " mb"
    // gives 0. No unit means bytes.
    double factor = 0.0;
    if (unit.empty())
        factor = 1.0;
    else if (unit.starts_with("gb"))
        factor = 1073741824.0;
    else if (unit.starts_with("mb"))
        factor = 1048576.0;
    else if (unit.starts_with("kb"))
        factor = 1024.0;
    else if (unit.starts_with("b"))
        factor = 1.0;
    else
        return 0;
    // atof stops at a second dot, so "1.2.3" reads as 1.2, and it gives 0 for an empty number, so
    // a bare "mb" ends as 0. The callers take 0 as a failed parse, which means a written zero is
    // refused as well.
    const double value = std::atof(number.c_str()) * factor;
    // 2^64 itself does not fit; neither does anything the double cannot tell apart from it. Converting such a
    // value would be undefined, and a wrapped size would ask for something else than the user wrote.
    if (!(value >= 0.0) || !std::isfinite(value) || value >= 18446744073709551616.0)
        return 0;
    // The fraction is cut off, not rounded: "0.3kb" is 307.2 and becomes 307. Anything below one
    // byte becomes 0 and so counts as a failed parse.
    return static_cast<uint64_t>(value);
}

// Accepts decimal digits alone, with no sign, space or unit. value is written only on success, so
// a caller's initial value survives a refusal. The empty text is refused too, which is how a
// missing command word is caught.
bool gfx_vk_parse_index(std::string_view text, uint64_t& value)
{
    if (text.empty())
        return false;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = uint64_t(c - '0');
        // Tested before the multiplication, since an unsigned overflow would wrap unnoticed. With
        // result at 1844674407370955161, a digit of 5 passes and gives exactly UINT64_MAX; a digit
        // of 6 lowers the bound to 1844674407370955160 and is refused.
        if (result > (UINT64_MAX - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// ---- the budget table and the two perf reports ---------------------------------------------------------------

std::string gfx_vk_budget_csv(const VkPhysicalDeviceMemoryProperties& properties, const gfx_vk_allocator& allocator)
{
    std::array<gfx_vk_budget, VK_MAX_MEMORY_HEAPS> budgets {};
    allocator.heap_budgets(budgets.data());
    // The column order here must match the order in which the loop below appends its fields.
    std::string text = "Type,Block Bytes,Allocation Bytes,Usage,Budget,Dedicated\n";
    // Clamped because budgets has room for VK_MAX_MEMORY_HEAPS entries and is indexed by heap.
    const uint32_t heap_count = std::min<uint32_t>(properties.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    for (uint32_t heap = 0; heap < heap_count; ++heap) {
        const gfx_vk_budget& budget = budgets[heap];
        // Four 64-bit numbers take at most 20 digits each, so with four commas and the terminator
        // the text needs 85 characters at the most. The comma after the last number leaves the
        // Dedicated column present but empty.
        char numbers[128];
        std::snprintf(numbers, sizeof(numbers), "%llu,%llu,%llu,%llu,",
            static_cast<unsigned long long>(budget.statistics.block_bytes),
            static_cast<unsigned long long>(budget.statistics.allocation_bytes),
            static_cast<unsigned long long>(budget.usage), static_cast<unsigned long long>(budget.budget));
        text += gfx_vk_memory_heap_flags_name(properties.memoryHeaps[heap].flags);
        text += ',';
        text += numbers;
        text += '\n';
    }
    return text;
}

// Construction reads no figures. They are taken in prepare_data, so the report shows the budgets
// at that moment and not at the time it was created.
gfx_vk_memory_perf_report::gfx_vk_memory_perf_report(
    const gfx_vk_allocator& allocator, const VkPhysicalDeviceMemoryProperties& properties)
    : gfx_perf_report("budget", "csv")
    , m_allocator(allocator)
    , m_properties(properties)
{
}

// Builds the whole table into m_text and replaces what an earlier call left there. write_contents
// sends just this text, so this has to run first.
void gfx_vk_memory_perf_report::prepare_data() { m_text = gfx_vk_budget_csv(m_properties, m_allocator); }

void gfx_vk_memory_perf_report::write_contents() { write_data(m_text.data(), m_text.size()); }

// The JSON counterpart of the budget table: the same two steps, but the text comes from the
// allocator's own statistics string.
gfx_vk_vma_perf_report::gfx_vk_vma_perf_report(const gfx_vk_allocator& allocator)
    : gfx_perf_report("memory_report", "json")
    , m_allocator(allocator)
{
}

void gfx_vk_vma_perf_report::prepare_data() { m_text = m_allocator.build_stats_string(true); }

// clear alone would keep the string's capacity, so shrink_to_fit asks for the buffer to be given
// back as well. After this, write_contents has nothing to write until prepare_data runs again.
void gfx_vk_vma_perf_report::release_data()
{
    m_text.clear();
    m_text.shrink_to_fit();
}

void gfx_vk_vma_perf_report::write_contents() { write_data(m_text.data(), m_text.size()); }

// ---- the controller's memory report, log dump and start-up layout --------------------------------------------

namespace {

std::string memory_report_size(uint64_t bytes) { return gfx_format_byte_size(bytes); }

// %llu needs exactly unsigned long long, while uint64_t is unsigned long on some 64-bit platforms.
// The cast keeps the format and its argument in step.
unsigned long long memory_report_ull(uint64_t value) { return static_cast<unsigned long long>(value); }

} // namespace

// Puts the CSV budget table and the JSON allocator statistics into one compound report named
// "Memory". The caller gets the handle before either text has been built by this code.
gfx_object_handle<gfx_perf_report> gfx_vk_memory_controller::create_memory_report()
{
    gfx_object_handle<gfx_compound_perf_report> compound(new gfx_compound_perf_report("Memory"));
    m_allocator->set_current_frame_index(m_frame_index.load());
    {
        // Held while the two parts are created and added. The return of the compound lies outside
        // it.
        std::lock_guard hold(m_report_lock);
        compound->add_report(gfx_perf_report_handle(new gfx_vk_memory_perf_report(*m_allocator, m_memory_properties)));
        compound->add_report(gfx_perf_report_handle(new gfx_vk_vma_perf_report(*m_allocator)));
    }
    return compound;
}

// The out-of-memory path calls this from write_out_of_memory_reports with m_log_lock already held.
// Unlike memory_dump_text it does not take m_queue_lock, so the statistics and the budgets further
// down are separate readings that may differ slightly.
void gfx_vk_memory_controller::log_memory_dump()
{
    gfx_vk_total_statistics statistics {};
    m_allocator->calculate_statistics(&statistics);
    debug_log_printf(1, "GFX/VK", "------------------------------------------");
    debug_log_printf(1, "GFX/VK", "Information for generic allocations:");
    for (uint32_t heap = 0; heap < m_heap_count; ++heap) {
        const gfx_vk_statistics& numbers = statistics.memory_heap[heap].statistics;
        // The difference is unsigned, so it is taken only when the blocks hold more than the
        // allocations: 256 MB of blocks with 200 MB allocated gives 56 MB unused. Otherwise the
        // result is 0 instead of a huge wrapped number.
        const uint64_t unused
            = numbers.block_bytes > numbers.allocation_bytes ? numbers.block_bytes - numbers.allocation_bytes : 0;
        debug_log_printf(1, "GFX/VK", "Info for heap: %i", int(heap));
        debug_log_printf(1, "GFX/VK", "\tBlock count: %i, allocation count: %i, block size: %s",
            int(numbers.block_count), int(numbers.allocation_count), memory_report_size(numbers.block_bytes).c_str());
        debug_log_printf(1, "GFX/VK", "\tUsed: %s, unused: %s", memory_report_size(numbers.allocation_bytes).c_str(),
            memory_report_size(unused).c_str());
    }
    // The block statistics are flushed before the budgets are read, so they do not wait in the log
    // for the later steps to finish.
    debug_log_flush_all();

    // The allocator is given the current frame index before the budgets are read. The other budget
    // readers here keep the same order.
    m_allocator->set_current_frame_index(m_frame_index.load());
    std::array<gfx_vk_budget, VK_MAX_MEMORY_HEAPS> budgets {};
    read_heap_budgets(budgets.data(), true);
    debug_log_printf(1, "GFX/VK", "------------------------------------------");
    debug_log_printf(1, "GFX/VK", "Budget information:");
    for (uint32_t heap = 0; heap < m_heap_count; ++heap)
        debug_log_printf(1, "GFX/VK", "Heap %u: budget: %s (%llu bytes), usage: %s (%llu bytes)", heap,
            memory_report_size(budgets[heap].budget).c_str(), memory_report_ull(budgets[heap].budget),
            memory_report_size(budgets[heap].usage).c_str(), memory_report_ull(budgets[heap].usage));

    // The explicit class name bypasses virtual dispatch, so the generic back end's version runs
    // even where this class overrides it.
    gfx_memory_controller_backend_generic::save_memory_report();
    debug_log_flush_all();
}

// Collects the heaps and memory types into one text and logs it with a single call, so the table
// goes to the log as one message. A type's line names its heap but not its own index, which
// follows from its position in the list.
void gfx_vk_memory_controller::log_memory_layout()
{
    std::string text = "Heap info (" + std::to_string(m_memory_properties.memoryHeapCount) + " heaps)\n";
    for (uint32_t heap = 0; heap < m_heap_count; ++heap) {
        const VkMemoryHeap& record = m_memory_properties.memoryHeaps[heap];
        text += "\tHeap " + std::to_string(heap) + " - Flags: " + gfx_vk_memory_heap_flags_name(record.flags)
            + ", size: " + memory_report_size(record.size) + "\n";
    }
    text += "Memory type info (" + std::to_string(m_memory_properties.memoryTypeCount) + " types)\n";
    for (uint32_t type = 0; type < m_memory_properties.memoryTypeCount && type < VK_MAX_MEMORY_TYPES; ++type) {
        const VkMemoryType& record = m_memory_properties.memoryTypes[type];
        text += "\tHeap: " + std::to_string(record.heapIndex)
            + ", flags: " + gfx_vk_memory_property_flags_name(record.propertyFlags) + "\n";
    }
    // The text goes in as an argument, not as the format, so a percent sign in a name could not be
    // read as a conversion.
    debug_log_printf(1, "GFX/VK", "%s", text.c_str());
}

// ---- the commands ----------------------------------------------------------------------------------------------

namespace {

// Declared apart from the definition because GCC does not accept the attribute in this place on a
// definition. It lets the compiler check the arguments from parameter 3 on against the format in
// parameter 2.
void memory_command_printf(std::string& output, const char* format, ...) __attribute__((format(printf, 2, 3)));

void memory_command_printf(std::string& output, const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, not what it stored. The length is
    // therefore capped at 1023: a line of 2000 characters appends its first 1023. A negative
    // result means an error and appends nothing.
    if (length > 0)
        output.append(line, std::min<size_t>(size_t(length), sizeof(line) - 1));
}

// The argument word at index, or an empty text when the line was shorter.
const std::string& memory_command_word(const std::vector<std::string>& words, size_t index)
{
    // Static, so the returned reference stays valid after the call. For an index in range the
    // reference points into words and lives only as long as that vector.
    static const std::string empty;
    return index < words.size() ? words[index] : empty;
}

} // namespace

// Reads nothing but the stored device properties, so it needs no lock and shows no usage. The
// types are scanned again for each heap, which puts a type under the heap its heapIndex names.
std::string gfx_vk_memory_controller::memory_info_text() const
{
    std::string output;
    memory_command_printf(output, "Total of %u heaps:\n", m_memory_properties.memoryHeapCount);
    for (uint32_t heap = 0; heap < m_heap_count; ++heap) {
        const VkMemoryHeap& record = m_memory_properties.memoryHeaps[heap];
        memory_command_printf(output, "\tHeap %u - Flags: %s, size: %s\n", heap,
            gfx_vk_memory_heap_flags_name(record.flags).c_str(), memory_report_size(record.size).c_str());
        for (uint32_t type = 0; type < m_memory_properties.memoryTypeCount && type < VK_MAX_MEMORY_TYPES; ++type) {
            if (m_memory_properties.memoryTypes[type].heapIndex != heap)
                continue;
            memory_command_printf(output, "\t\tMemory type %u, flags: %s\n", type,
                gfx_vk_memory_property_flags_name(m_memory_properties.memoryTypes[type].propertyFlags).c_str());
        }
    }
    return output;
}

// Reads the figures first and formats them after the lock is released, so building the text does
// not hold up code that needs the queue.
std::string gfx_vk_memory_controller::memory_dump_text()
{
    gfx_vk_total_statistics statistics {};
    std::array<gfx_vk_budget, VK_MAX_MEMORY_HEAPS> budgets {};
    {
        // No queued request is served while the numbers are read, so they belong to one moment.
        std::lock_guard hold(m_queue_lock);
        m_allocator->calculate_statistics(&statistics);
        m_allocator->set_current_frame_index(m_frame_index.load());
        read_heap_budgets(budgets.data(), true);
    }
    std::string output;
    // Shared by the heap and the type sections, so both compute unused memory in the same way,
    // with the same guard against a wrapped difference.
    const auto counts_and_bytes = [&output](const gfx_vk_statistics& numbers) {
        const uint64_t unused
            = numbers.block_bytes > numbers.allocation_bytes ? numbers.block_bytes - numbers.allocation_bytes : 0;
        memory_command_printf(
            output, "\t\tBlock count: %u, allocation count: %u\n", numbers.block_count, numbers.allocation_count);
        memory_command_printf(output, "\t\tUsed: %s, unused: %s, total: %s\n",
            memory_report_size(numbers.allocation_bytes).c_str(), memory_report_size(unused).c_str(),
            memory_report_size(numbers.block_bytes).c_str());
    };
    memory_command_printf(output, "Heap statistics:\n");
    for (uint32_t heap = 0; heap < m_heap_count; ++heap) {
        const gfx_vk_statistics& numbers = statistics.memory_heap[heap].statistics;
        // Heaps without a block are left out, so a gap in the printed heap numbers is normal.
        // memory_info_text is the one that lists empty heaps too.
        if (numbers.block_count == 0)
            continue;
        memory_command_printf(output, "\tInfo for heap: %u\n", heap);
        memory_command_printf(output, "\t\tFlags: %s, size: %s\n",
            gfx_vk_memory_heap_flags_name(m_memory_properties.memoryHeaps[heap].flags).c_str(),
            memory_report_size(m_memory_properties.memoryHeaps[heap].size).c_str());
        counts_and_bytes(numbers);
        memory_command_printf(output, "\t\tDriver budget: %s, usage: %s\n",
            memory_report_size(budgets[heap].budget).c_str(), memory_report_size(budgets[heap].usage).c_str());
    }
    memory_command_printf(output, "Type statistics:\n");
    // Budgets exist per heap, so this section prints the heap index for looking them up and gives
    // no budget of its own.
    for (uint32_t type = 0; type < m_memory_properties.memoryTypeCount && type < VK_MAX_MEMORY_TYPES; ++type) {
        const gfx_vk_statistics& numbers = statistics.memory_type[type].statistics;
        if (numbers.block_count == 0)
            continue;
        memory_command_printf(
            output, "\tInfo for memory type: %u, heap: %u\n", type, m_memory_properties.memoryTypes[type].heapIndex);
        memory_command_printf(output, "\t\tFlags: %s\n",
            gfx_vk_memory_property_flags_name(m_memory_properties.memoryTypes[type].propertyFlags).c_str());
        counts_and_bytes(numbers);
    }
    return output;
}

// Checks the size, then the type index, then the size against the device and heap limits, and
// returns a message at the first failure. The order matters: the heap can be looked up only once
// the index is known to be in range.
std::string gfx_vk_memory_controller::memory_allocate_command(
    const std::string& size_text, const std::string& type_text)
{
    std::string output;
    const uint64_t size = gfx_vk_parse_size(size_text);
    if (size == 0) {
        memory_command_printf(output, "Failed to parse size '%s'\n", size_text.c_str());
        return output;
    }
    const uint32_t type_count = m_memory_properties.memoryTypeCount;
    uint64_t type = 0;
    if (!gfx_vk_parse_index(type_text, type)) {
        // Not a number, or one too large for 64 bits: named as written rather than as a wrapped value.
        memory_command_printf(output, "Invalid memory type index %s, max index: %u", type_text.c_str(), type_count - 1);
        return output;
    }
    // Compared while still 64 bits wide. Cast to 32 bits first, 4294967296 would turn into 0 and
    // quietly pick memory type 0. The cast further down relies on this check.
    if (type >= type_count) {
        memory_command_printf(
            output, "Invalid memory type index %llu, max index: %u", memory_report_ull(type), type_count - 1);
        return output;
    }
    const uint32_t heap = m_memory_properties.memoryTypes[type].heapIndex;
    // A size the device cannot serve in one allocation would stop the program in the allocation's own check;
    // the command reports it as the failure it is.
    if (size > m_facts.max_allocation_size || size > m_memory_properties.memoryHeaps[heap].size) {
        memory_command_printf(
            output, "Failed to allocate memory of size %s from heap %u\n", memory_report_size(size).c_str(), heap);
        return output;
    }
    gfx_vk_memory_request request;
    request.requirements.size = size;
    request.requirements.alignment = 16;
    // One bit alone restricts the request to the chosen type: type 3 gives the mask 8. The shift
    // is defined because Vulkan has at most 32 memory types.
    request.requirements.memoryTypeBits = 1u << type;
    request.single_page = true;
    request.pool = 0;
    // The within-budget flag is left out, so the request itself does not ask to be kept inside the
    // budget.
    request.flags = 0;
    request.usage = gfx_vk_memory_usage_gpu_only;
    request.tracked = true;
    request.memory_type = uint32_t(type);
    gfx_vk_allocation* allocation = allocate(request, true);
    if (!allocation) {
        memory_command_printf(
            output, "Failed to allocate memory of size %s from heap %u\n", memory_report_size(size).c_str(), heap);
        return output;
    }
    // Test memory on purpose: it stays allocated as long as the controller (the program's whole run).
    m_command_allocations.push_back(allocation);
    // The budgets are read after the allocation, so that the reply can show the heap with the new
    // memory in it.
    m_allocator->set_current_frame_index(m_frame_index.load());
    std::array<gfx_vk_budget, VK_MAX_MEMORY_HEAPS> budgets {};
    read_heap_budgets(budgets.data(), true);
    memory_command_printf(output, "Allocated %s from heap %u. Budget: %s (%llu bytes), usage: %s (%llu bytes)\n",
        memory_report_size(size).c_str(), heap, memory_report_size(budgets[heap].budget).c_str(),
        memory_report_ull(budgets[heap].budget), memory_report_size(budgets[heap].usage).c_str(),
        memory_report_ull(budgets[heap].usage));
    return output;
}

// Stores the parsed size as the new device budget: "4gb" stores 4294967296. A text that parses to
// 0 leaves the old limit in place, so this command cannot set a limit of zero. The size is not
// compared with the heap sizes.
std::string gfx_vk_memory_controller::memory_limit_command(const std::string& size_text)
{
    std::string output;
    const uint64_t size = gfx_vk_parse_size(size_text);
    if (size == 0) {
        memory_command_printf(output, "Failed to parse size '%s'\n", size_text.c_str());
        return output;
    }
    m_device_budget.store(size);
    memory_command_printf(output, "Setting memory limit to %s\n", memory_report_size(size).c_str());
    return output;
}

// Runs the out-of-memory end on purpose, without trying to allocate anything. Just a text that is
// no number is refused with a message; a number beyond the last type goes on.
std::string gfx_vk_memory_controller::memory_explode_command(const std::string& type_text)
{
    std::string output;
    uint64_t type = 0;
    if (!gfx_vk_parse_index(type_text, type)) {
        memory_command_printf(output, "Invalid memory type index %s, max index: %u", type_text.c_str(),
            m_memory_properties.memoryTypeCount - 1);
        return output;
    }
    gfx_vk_memory_request request;
    request.single_page = true;
    request.pool = 0;
    request.flags = gfx_vk_allocation_create_within_budget | gfx_vk_allocation_create_mapped;
    request.usage = gfx_vk_memory_usage_gpu_only;
    request.tracked = true;
    // An index out of range becomes the "any" type, which makes fail_request log the line about
    // finding no valid memory type instead of the heap's usage and budget.
    request.memory_type = type < m_memory_properties.memoryTypeCount ? uint32_t(type) : gfx_vk_memory_type_any;
    // With may_fail false, report_failure answers true whatever the type, so the branch is taken.
    // It also raises retries by one, the number the failure line prints. fail_request then writes
    // the logs and reports and raises the alert, or calls the on_out_of_memory hook if one is set.
    if (report_failure(request, false))
        fail_request(request);
    return output;
}

// The bodies capture this, so unregister_commands has to run before the controller goes away.
// Without a register_command service nothing is registered and m_command_ids stays as it was.
void gfx_vk_memory_controller::register_commands()
{
    const auto services = UTL_services<gfx_vk_memory_command_services>::get();
    if (!services->register_command)
        return;
    using body_type = gfx_vk_memory_command_services::body_type;
    const auto add = [&](const char* syntax, body_type body) {
        const uint64_t id = services->register_command(syntax, "", std::move(body));
        // An id of 0 is not kept, so unregister_commands never hands it back to the service.
        if (id != 0)
            m_command_ids.push_back(id);
    };
    add("gfx defragment run", [this](const std::vector<std::string>&, std::string&) { start_defragmentation(); });
    add("gfx defragment forever", [this](const std::vector<std::string>&, std::string& output) {
        bool was_on = m_defrag_forever.load();
        // Flips the flag atomically. A failed exchange reloads was_on, so the next try negates the
        // fresh value, and two toggles at the same time flip it twice instead of losing one. After
        // the loop was_on holds the state before this flip.
        while (!m_defrag_forever.compare_exchange_weak(was_on, !was_on)) { }
        if (was_on) {
            output += "Defragmenter is no longer running forever\n";
        } else {
            output += "Defragmenter is running forever\n";
            // Switching on starts a run at once. Switching off just clears the flag; this command
            // does nothing to a run already under way.
            start_defragmentation();
        }
    });
    // Pausing is a count, not a switch: after two pauses, one unpause still leaves the count at 1.
    add("gfx defragment pause",
        [this](const std::vector<std::string>&, std::string&) { m_defrag_paused.fetch_add(1); });
    add("gfx defragment unpause",
        [this](const std::vector<std::string>&, std::string&) { m_defrag_paused.fetch_sub(1); });
    add("gfx memory explode <int>", [this](const std::vector<std::string>& words, std::string& output) {
        // The words include the command's own, so "gfx", "memory" and "explode" are 0 to 2 and the
        // first argument is word 3. If it is missing, the empty text is refused by the index
        // parser and no alert is raised.
        output += memory_explode_command(memory_command_word(words, 3));
    });
    add("gfx memory info",
        [this](const std::vector<std::string>&, std::string& output) { output += memory_info_text(); });
    add("gfx memory dump",
        [this](const std::vector<std::string>&, std::string& output) { output += memory_dump_text(); });
    add("gfx memory allocate <string> <int>", [this](const std::vector<std::string>& words, std::string& output) {
        output += memory_allocate_command(memory_command_word(words, 3), memory_command_word(words, 4));
    });
    add("gfx memory limit <string>", [this](const std::vector<std::string>& words, std::string& output) {
        output += memory_limit_command(memory_command_word(words, 3));
    });
}

// The commands are withdrawn before their memory is freed, so that "gfx memory allocate" is no
// longer registered while its list is being emptied.
void gfx_vk_memory_controller::unregister_commands()
{
    const auto services = UTL_services<gfx_vk_memory_command_services>::get();
    if (services->unregister_command)
        for (uint64_t id : m_command_ids)
            services->unregister_command(id);
    // Both lists are cleared once they are worked through, so a second call neither unregisters an
    // id nor frees an allocation twice.
    m_command_ids.clear();
    for (gfx_vk_allocation* allocation : m_command_allocations)
        free_allocation(allocation);
    m_command_allocations.clear();
}
