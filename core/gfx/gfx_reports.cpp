/*
 * Collects reports, takes their text as a snapshot and writes them into one zip. Adding a report
 * to a container prepares it at once; gfx_write_report_zip later opens the file and has each
 * report save its own entry, and the container's destructor releases the data. During a save the
 * base class keeps the open zip and the first write error in members, which is how write_contents
 * reaches the entry through write_data. Compound reports pass the same calls on to their children
 * and only add a folder to the entry names. The rest formats the resource CSV, file names and byte
 * sizes.
 */
#include "core/gfx/gfx_reports.h"

#include "core/files/file_ops.h"
#include "core/gfx/gfx_buffer.h"
#include "core/types/product_info.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <minizip/zip.h>
#include <unordered_set>

namespace {

// The entry names of one zip or one compound: a name seen before gets " (n)", n counting every repeat.
class report_entry_names {
public:
    std::string next(const std::string& name)
    {
        if (m_seen.insert(name).second)
            return name;
        // The counter is shared by all names: A, B, A, B become A, B, A (1), B (2).
        return name + " (" + std::to_string(++m_repeats) + ")";
    }

private:
    std::unordered_set<std::string> m_seen;
    uint32_t m_repeats = 0;
};

std::string report_folder_or_default(std::string_view folder)
{
    if (!folder.empty())
        return std::string(folder);
    const product_info* info = get_product_info();
    // Without product information the folder stays empty, and report_join_path then gives a bare
    // file name, relative to the working directory.
    return info ? info->diagnostic_reports_folder : std::string();
}

std::string report_join_path(const std::string& folder, const std::string& file_name)
{
    if (folder.empty())
        return file_name;
    return folder.back() == '/' ? folder + file_name : folder + "/" + file_name;
}

} // namespace

gfx_perf_report::gfx_perf_report(std::string_view name, std::string_view extension)
    : gfx_object(name)
    , m_extension(extension)
{
}

gfx_perf_report::~gfx_perf_report() = default;

err_code_t gfx_perf_report::save_to_archive(void* zip, const std::string& entry_name)
{
    zip_fileinfo info {};
    const int opened = zipOpenNewFileInZip(static_cast<zipFile>(zip), entry_name.c_str(), &info, nullptr, 0, nullptr, 0,
        nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION);
    if (opened != ZIP_OK)
        return err_from_zip(opened, "cannot add the entry " + entry_name);
    // write_data drops everything while m_zip is null, so it must be set before write_contents and
    // cleared after it. The error is reset too, so that an earlier save cannot fail this one.
    m_zip = zip;
    m_write_error = err_no_error;
    write_contents();
    m_zip = nullptr;
    // The entry is closed even after a failed write, because minizip keeps one entry open at a
    // time.
    const int closed = zipCloseFileInZip(static_cast<zipFile>(zip));
    // A write error came before any close error and is the likelier cause, so it wins. The
    // exchange also leaves the member clear for the next save.
    if (m_write_error.failed())
        return std::exchange(m_write_error, err_no_error);
    if (closed != ZIP_OK)
        return err_from_zip(closed, "cannot finish the entry " + entry_name);
    return err_no_error;
}

void gfx_perf_report::write_data(const void* bytes, size_t length)
{
    if (!m_zip || m_write_error.failed())
        return;
    // minizip takes 32-bit lengths; a longer text goes in pieces.
    const auto* cursor = static_cast<const uint8_t*>(bytes);
    // A text of 2.5 GiB goes out as two pieces of 1 GiB and one of half that; an empty one writes
    // nothing and leaves an empty entry.
    while (length > 0) {
        const unsigned piece = length > (1u << 30) ? (1u << 30) : unsigned(length);
        const int written = zipWriteInFileInZip(static_cast<zipFile>(m_zip), cursor, piece);
        if (written != ZIP_OK) {
            m_write_error = err_from_zip(written, "cannot write the entry of the report " + name());
            return;
        }
        cursor += piece;
        length -= piece;
    }
}

gfx_compound_perf_report::gfx_compound_perf_report(std::string_view name)
    : gfx_perf_report(name, {})
{
}

// Children must be non-null and should be added before the compound goes into a container, since
// that is when prepare_data runs over the list.
void gfx_compound_perf_report::add_report(gfx_perf_report_handle report) { m_children.push_back(std::move(report)); }

void gfx_compound_perf_report::prepare_data()
{
    for (const gfx_perf_report_handle& child : m_children)
        child->prepare_data();
}

void gfx_compound_perf_report::release_data()
{
    for (const gfx_perf_report_handle& child : m_children)
        child->release_data();
}

// Opens no entry for the compound itself: each child opens and closes its own, and a child may be
// another compound. Without children the zip gets nothing from it.
err_code_t gfx_compound_perf_report::save_to_archive(void* zip, const std::string& entry_name)
{
    // Numbering starts afresh in each compound, as the folder part already keeps its entries apart
    // from others. Two children named Heap with extension csv in Pools become Pools/Heap.csv and
    // Pools/Heap (1).csv.
    report_entry_names names;
    for (const gfx_perf_report_handle& child : m_children) {
        // The dot comes also with an empty extension: readers of these zips know the children by that shape.
        const std::string entry = names.next(entry_name + "/" + child->name()) + "." + child->extension();
        TRY_ERR(child->save_to_archive(zip, entry));
    }
    return err_no_error;
}

const char* gfx_memory_resource_type_text(uint32_t type)
{
    switch (type) {
    case 0:
        return "Image";
    case 1:
        return "Buffer";
    case 2:
        return "Plugin Allocation";
    default:
        return "Unknown";
    }
}

const char* gfx_memory_region_text(uint32_t region)
{
    switch (region) {
    case 0:
        return "Device";
    case 1:
        return "Host";
    default:
        return "";
    }
}

std::string gfx_csv_quote(std::string_view field)
{
    std::string quoted;
    // Room for the outer quotes only; inner quotes make the string grow. The field 5" pipe becomes
    // "5"" pipe".
    quoted.reserve(field.size() + 2);
    quoted += '"';
    for (char c : field) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string gfx_format_memory_resource_csv(const std::vector<gfx_memory_resource_row>& rows, bool device_only)
{
    std::string text = "Name,Type,Region,Address,Size,Age\n";
    for (const gfx_memory_resource_row& row : rows) {
        // Region 1 is host memory; either condition alone drops the row.
        if (device_only && (row.device_address == 0 || row.region == 1))
            continue;
        std::string name = row.name;
        if (name.empty()) {
            char unnamed[96];
            // The pointer is only printed, never followed, so the row may outlive its resource.
            std::snprintf(unnamed, sizeof(unnamed), "%s: %p", gfx_memory_resource_type_text(row.type), row.address);
            name = unnamed;
        }
        char numbers[80];
        // The longest line end, with 16 hex and 20 decimal digits, takes 43 characters and fits.
        // The Age column is always 0. A buffer named a at 0x1000 with 256 bytes ends up as
        // "a","Buffer","Device",0x1000,256,0.
        std::snprintf(numbers, sizeof(numbers), ",0x%" PRIx64 ",%" PRIu64 ",0\n", row.device_address, row.size);
        text += gfx_csv_quote(name);
        text += ',';
        text += gfx_csv_quote(gfx_memory_resource_type_text(row.type));
        text += ',';
        text += gfx_csv_quote(gfx_memory_region_text(row.region));
        text += numbers;
    }
    return text;
}

gfx_memory_resource_perf_report::gfx_memory_resource_perf_report(row_source source, bool device_only)
    : gfx_perf_report("Resources", "csv")
    , m_source(std::move(source))
    , m_device_only(device_only)
{
}

void gfx_memory_resource_perf_report::prepare_data()
{
    // An empty source still gives the header line, so the entry is never blank once prepared.
    m_text = gfx_format_memory_resource_csv(
        m_source ? m_source() : std::vector<gfx_memory_resource_row> {}, m_device_only);
}

void gfx_memory_resource_perf_report::write_contents() { write_data(m_text.data(), m_text.size()); }

std::vector<gfx_memory_resource_row> gfx_memory_resource_rows()
{
    std::vector<gfx_memory_resource_row> rows;
    // Copies the values out during the walk, so formatting afterwards needs neither the registry
    // nor live resources.
    gfx_memory_resources().visit([&rows](gfx_memory_resource& resource) {
        gfx_memory_resource_row row;
        row.name = resource.name();
        row.type = resource.type();
        row.region = resource.region();
        row.device_address = resource.address();
        row.size = resource.size();
        row.address = &resource;
        rows.push_back(std::move(row));
    });
    return rows;
}

gfx_object_handle<gfx_perf_report> gfx_create_memory_resource_perf_report()
{
    // Passes the function, not its result: the rows are gathered when prepare_data runs, not when
    // the report is created.
    return gfx_object_handle<gfx_perf_report>(new gfx_memory_resource_perf_report(&gfx_memory_resource_rows));
}

gfx_perf_report_container::gfx_perf_report_container(std::string folder)
    : m_folder(std::move(folder))
{
}

gfx_perf_report_container::~gfx_perf_report_container()
{
    // Runs before the handles are destroyed, so each report still exists here. add_report lets no
    // null in, so none is checked for.
    for (const gfx_perf_report_handle& report : m_reports)
        report->release_data();
}

void gfx_perf_report_container::add_report(gfx_perf_report_handle report)
{
    if (!report)
        return;
    m_reports.push_back(std::move(report));
    // The parameter has been moved from, so the report is reached through the list. Being listed
    // first also means the destructor will release whatever it prepares.
    m_reports.back()->prepare_data();
}

gfx_object_handle<gfx_perf_report_container> gfx_create_perf_report_container(std::string_view folder)
{
    std::string path = report_folder_or_default(folder);
    // A folder that cannot be made shows as the zip's error when the report is written.
    if (!path.empty())
        (void)FILE_create_dir_tree(path);
    return gfx_object_handle<gfx_perf_report_container>(new gfx_perf_report_container_generic(std::move(path)));
}

std::string gfx_report_zip_file_name(std::string_view prefix, const std::tm& local_time)
{
    char date[80];
    // strftime leaves the buffer unspecified when it answers 0, so it is emptied before the loop
    // below reads it.
    if (std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local_time) == 0)
        date[0] = '\0';
    // A time of 13:07:09 becomes 13.07.09.
    for (char* c = date; *c; ++c) {
        if (*c == ':')
            *c = '.';
    }
    return std::string(prefix.empty() ? std::string_view("Report") : prefix) + " - " + date + ".zip";
}

err_code_t gfx_write_report_zip(gfx_perf_report_container* container, std::string_view prefix, std::string& path)
{
    // Cleared first, so a null container leaves an empty path, not one from an earlier call.
    path.clear();
    if (!container)
        return err_from_errno(EINVAL, "no reports to write");
    const std::time_t now = std::time(nullptr);
    std::tm local_time {};
    // The reentrant form fills a local tm; localtime shares one buffer between threads, and
    // reports may be written on a worker.
    localtime_r(&now, &local_time);
    path = report_join_path(container->folder(), gfx_report_zip_file_name(prefix, local_time));

    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip)
        return err_app(err_app_zip_create, "cannot create " + path);

    err_code_t result = err_no_error;
    report_entry_names names;
    for (const gfx_perf_report_handle& report : container->reports()) {
        // Made unique before the extension is added, so a repeat reads Resources (1).csv. Only
        // names are compared: a.csv and a.json from two reports named a become a.csv and a
        // (1).json.
        std::string entry = names.next(report->name());
        // No dot without an extension, which lets a compound's name serve as a plain folder
        // prefix.
        if (!report->extension().empty())
            entry += "." + report->extension();
        result = report->save_to_archive(zip, entry);
        if (result.failed())
            break;
    }
    // Closed on failure too, to give the handle back before the file is deleted. A close error is
    // reported only when nothing failed earlier.
    const int closed = zipClose(zip, nullptr);
    if (!result.failed() && closed != ZIP_OK)
        result = err_from_zip(closed, "cannot finish " + path);
    if (result.failed())
        (void)FILE_delete(path); // a half-written zip would pass for a report
    return result;
}

std::string gfx_format_byte_size(uint64_t bytes)
{
    static const char* const units[] = { "b", "kb", "mb", "gb", "tb", "pb" };
    float value = float(bytes);
    int unit = 0;
    // The comparison is strict, so 1048576 shows as 1024.00 kb. The limit of 5 keeps the index on
    // the last unit: the largest 64-bit value shows as 16384.00 pb.
    while (value > 1024.0f && unit < 5) {
        value /= 1024.0f;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%.2f %s", double(value), units[unit]);
    return text;
}

std::string gfx_format_signed_byte_size(int64_t bytes)
{
    // Negates in unsigned arithmetic, because the lowest int64_t has no positive counterpart and
    // negating it directly would overflow. It comes out as 2^63, shown as -8192.00 pb.
    const uint64_t magnitude = bytes < 0 ? uint64_t(0) - uint64_t(bytes) : uint64_t(bytes);
    return bytes < 0 ? "-" + gfx_format_byte_size(magnitude) : gfx_format_byte_size(magnitude);
}
