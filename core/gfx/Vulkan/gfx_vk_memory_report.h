#pragma once
// What the memory controller tells people about memory: the two reports of a memory-report archive (the per-heap
// budget table as CSV and the allocator's statistics as JSON), the size parser its options and commands share,
// and the developer commands that inspect and exercise the memory system from the command line. The controller's
// own members for these (create_memory_report, log_memory_layout, log_memory_dump, register_commands) are defined
// in gfx_vk_memory_report.cpp beside them.
//
// The command line lives above this layer: the shell installs gfx_vk_memory_command_services, and until it does
// (or when the command line is not active) the controller registers no command.
//
// Threads: reports are built and saved by one thread at a time (gfx_reports.h). Commands run on the thread that
// runs the command line; the controller's locks make them safe beside allocation work on pool workers.

#include "core/gfx/gfx_reports.h"
#include "core/types/cmd_line_services.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include <volk.h>

class gfx_vk_allocator;

// A size as the options and commands write it: decimal digits and '.' first, then the unit: nothing for bytes,
// "b", "kb", "mb" or "gb" (lower case only; "gb" means 2^30). 0 for a text that does not parse, for an unknown
// unit, and for a size that does not fit 64 bits; callers treat 0 as "did not parse".
uint64_t gfx_vk_parse_size(std::string_view text);

// A whole unsigned decimal number with nothing after it; false for anything else, also for one that does not fit
// 64 bits.
bool gfx_vk_parse_index(std::string_view text, uint64_t& value);

// The per-heap budget table: "Type,Block Bytes,Allocation Bytes,Usage,Budget,Dedicated" and one row per heap (its
// flags as text, then the allocator's numbers, uncapped; the Dedicated column stays empty).
std::string gfx_vk_budget_csv(const VkPhysicalDeviceMemoryProperties& properties, const gfx_vk_allocator& allocator);

// "budget.csv": the budget table of the moment the report is prepared. The allocator must outlive the report.
class gfx_vk_memory_perf_report final : public gfx_perf_report {
public:
    gfx_vk_memory_perf_report(const gfx_vk_allocator& allocator, const VkPhysicalDeviceMemoryProperties& properties);

    void prepare_data() override;
    const std::string& text() const { return m_text; }

protected:
    void write_contents() override;

private:
    const gfx_vk_allocator& m_allocator;
    VkPhysicalDeviceMemoryProperties m_properties {};
    std::string m_text; // empty until prepared
};

// "memory_report.json": the allocator's statistics with the detailed map, held between prepare and release.
class gfx_vk_vma_perf_report final : public gfx_perf_report {
public:
    explicit gfx_vk_vma_perf_report(const gfx_vk_allocator& allocator);

    void prepare_data() override;
    void release_data() override;
    const std::string& text() const { return m_text; }

protected:
    void write_contents() override;

private:
    const gfx_vk_allocator& m_allocator;
    std::string m_text;
};

// The shell's half of the memory commands: the command-line seam every layer below the shell registers through.
using gfx_vk_memory_command_services = command_line_services;
