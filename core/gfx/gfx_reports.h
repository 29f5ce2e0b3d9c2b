#pragma once
// Performance and memory reports. A memory report is one zip file in the diagnostic-reports folder holding one
// entry per report, each a text file (CSV or JSON) describing some part of the memory.
//
// A report (gfx_perf_report) prepares its text when it is added to a container, so its data is a snapshot of that
// moment; it writes the text into its zip entry when the container is saved, and releases its data when the
// container goes. A compound report is a named folder of child reports. Which reports a memory report holds is
// the memory controller's owner's choice (gfx_memory_controller::create_perf_report).
//
// Failures: writing a report is fallible all the way up. gfx_write_report_zip answers an error with its reason
// when the folder, the file or an entry cannot be written, and then leaves no partial zip behind; only a zip
// written whole is ever reported as saved.
//
// Threads: reports are built and saved by the thread that asks for the memory report (the main thread for the
// debug action, a pool worker for the out-of-memory path); one report belongs to one thread at a time.

#include "core/gfx/gfx_object.h"
#include "core/types/err_code.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class gfx_perf_report : public gfx_object {
public:
    // The name is the zip entry's name; the extension may be empty ("csv", "json").
    gfx_perf_report(std::string_view name, std::string_view extension);
    ~gfx_perf_report() override;

    const std::string& extension() const { return m_extension; }

    // Builds the report's text; nothing in this base.
    virtual void prepare_data() { }
    // Frees what prepare_data built; nothing in this base.
    virtual void release_data() { }
    // Opens the entry in the zip (a minizip zipFile), writes the contents into it and closes it.
    [[nodiscard]] virtual err_code_t save_to_archive(void* zip, const std::string& entry_name);

protected:
    // Writes the text with write_data.
    virtual void write_contents() = 0;
    // Appends to the entry being written. The first failure is kept and answered by save_to_archive; later
    // writes of the same entry are skipped.
    void write_data(const void* bytes, size_t length);

private:
    std::string m_extension;
    void* m_zip = nullptr; // set only while save_to_archive runs
    err_code_t m_write_error;
};

using gfx_perf_report_handle = gfx_object_handle<gfx_perf_report>;

// A named folder of child reports, saved as "<name>/<child>.<extension>".
class gfx_compound_perf_report : public gfx_perf_report {
public:
    explicit gfx_compound_perf_report(std::string_view name);

    // Appends a reference; the child is not prepared here (the compound prepares its children with itself).
    void add_report(gfx_perf_report_handle report);
    const std::vector<gfx_perf_report_handle>& children() const { return m_children; }

    void prepare_data() override;
    void release_data() override;
    [[nodiscard]] err_code_t save_to_archive(void* zip, const std::string& entry_name) override;

protected:
    void write_contents() override { }

private:
    std::vector<gfx_perf_report_handle> m_children; // in order of addition
};

// One memory resource as the resources report lists it.
struct gfx_memory_resource_row {
    std::string name; // may be empty
    uint32_t type = 0; // 0 image, 1 buffer, 2 plugin allocation
    uint32_t region = 0; // 0 device, 1 host
    uint64_t device_address = 0;
    uint64_t size = 0;
    const void* address = nullptr; // the resource in memory, named when the resource has no name
};

// "Image", "Buffer", "Plugin Allocation", "Unknown"; "Device", "Host", "".
const char* gfx_memory_resource_type_text(uint32_t type);
const char* gfx_memory_region_text(uint32_t region);

// One CSV field as RFC 4180 writes it: in double quotes, every quote inside doubled.
std::string gfx_csv_quote(std::string_view field);

// The resources CSV: the header "Name,Type,Region,Address,Size,Age" and one line per row, each ended by a line
// feed. Name, type and region are quoted (names come from file names and may hold commas, quotes and line
// breaks); with device_only, rows without a device address or in host memory are left out.
std::string gfx_format_memory_resource_csv(const std::vector<gfx_memory_resource_row>& rows, bool device_only);

// The resources report ("Resources.csv"): a snapshot of the rows its source answers when it is prepared.
class gfx_memory_resource_perf_report : public gfx_perf_report {
public:
    using row_source = std::function<std::vector<gfx_memory_resource_row>()>;
    explicit gfx_memory_resource_perf_report(row_source source, bool device_only = false);

    void prepare_data() override;
    const std::string& text() const { return m_text; }

protected:
    void write_contents() override;

private:
    row_source m_source;
    std::string m_text; // empty until prepared
    bool m_device_only = false;
};

// The resources report of every memory resource alive when it is prepared (the process's registry, walked under
// its lock), device-only flag clear.
gfx_object_handle<gfx_perf_report> gfx_create_memory_resource_perf_report();
// The rows of the process's memory resources now, in the registry's order.
std::vector<gfx_memory_resource_row> gfx_memory_resource_rows();

// The reports of one memory report and the folder its zip goes to. Releases every report's data, in order, when
// it is destroyed.
class gfx_perf_report_container : public gfx_object {
public:
    explicit gfx_perf_report_container(std::string folder);
    ~gfx_perf_report_container() override;

    // Appends a reference and prepares the report at once.
    void add_report(gfx_perf_report_handle report);

    const std::vector<gfx_perf_report_handle>& reports() const { return m_reports; }
    const std::string& folder() const { return m_folder; }

private:
    std::vector<gfx_perf_report_handle> m_reports; // in order of addition
    std::string m_folder;
};

// The container the device's factory makes. An empty folder stands for the product's diagnostic-reports folder.
// The folder is created with its missing parents; a folder that cannot be made shows when the zip is written.
class gfx_perf_report_container_generic final : public gfx_perf_report_container {
public:
    using gfx_perf_report_container::gfx_perf_report_container;
};
gfx_object_handle<gfx_perf_report_container> gfx_create_perf_report_container(std::string_view folder);

// "<prefix> - <YYYY-MM-DD HH.MM.SS>.zip" for the time given (colons cannot stand in file names); an empty
// prefix is "Report".
std::string gfx_report_zip_file_name(std::string_view prefix, const std::tm& local_time);

// Writes every report of the container into one zip in its folder, named by gfx_report_zip_file_name for the
// local time now, and sets path to it. A report's entry is its name, " (n)" added when an earlier report of the
// same zip had the same name (n counts all repeats of the zip), and "." and its extension when it has one.
// Answers the first failure with its reason (the path is set either way); a failed zip is deleted.
[[nodiscard]] err_code_t gfx_write_report_zip(
    gfx_perf_report_container* container, std::string_view prefix, std::string& path);

// Byte sizes for reports and log lines: "1024.00 b", "1.00 kb", "1.50 mb" (the value is divided by 1024 while it
// is greater than 1024, up to "pb"); the signed form puts "-" before a negative value.
std::string gfx_format_byte_size(uint64_t bytes);
std::string gfx_format_signed_byte_size(int64_t bytes);
