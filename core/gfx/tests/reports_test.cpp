// Memory reports: entry names in the zip, compound folders, the resources CSV read back by a strict RFC 4180
// reader, byte-size texts, and a report that cannot be written.

#include "core/files/kmap.h"
#include "core/files/zip_archive.h"
#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_reports.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using csv_records = std::vector<std::vector<std::string>>;

// A strict reader of RFC 4180: fields separated by commas, records by CRLF or LF; a quoted field may hold commas,
// line breaks and doubled quotes; a quote inside an unquoted field, or anything but a separator after a closing
// quote, is malformed (no value).
std::optional<csv_records> rfc4180_read(const std::string& text)
{
    // At the top of the loop i stands on the first character of a field, and record holds the
    // fields already read on the current line. Malformed text gives no value, while empty text
    // gives an empty list, so callers can tell the two apart.
    csv_records records;
    std::vector<std::string> record;
    std::string field;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        if (text[i] == '"') {
            ++i;
            for (;;) {
                if (i >= n)
                    return std::nullopt; // unterminated
                if (text[i] == '"') {
                    // A doubled quote stands for one quote and the field goes on; a single one
                    // closes it. So \"a\"\"b\" within quotes reads as a, a quote, b. The bound is
                    // tested first because the quote may be the last character of the text.
                    if (i + 1 < n && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
            if (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
                return std::nullopt;
        } else {
            while (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
                if (text[i] == '"')
                    return std::nullopt;
                field += text[i++];
            }
        }
        record.push_back(std::move(field));
        // A moved-from string has an unspecified value, so it is cleared before the next field is
        // appended to it.
        field.clear();
        if (i >= n)
            break;
        if (text[i] == ',') {
            ++i;
            // A comma at the very end is followed by one more, empty field. The loop would stop
            // before reading it, so it is added here: \"a,\" gives two fields.
            if (i == n)
                record.emplace_back();
            continue;
        }
        if (text[i] == '\r') {
            // A carriage return counts only together with a line feed; alone it is malformed.
            // After the check both line endings share the step over the line feed below.
            if (i + 1 >= n || text[i + 1] != '\n')
                return std::nullopt;
            ++i;
        }
        ++i; // '\n'
        records.push_back(std::move(record));
        record.clear();
    }
    // Keeps a last line that has no line break. After a final line break record is empty, so no
    // extra record appears.
    if (!record.empty())
        records.push_back(std::move(record));
    return records;
}

// A report with fixed text.
class fixed_report final : public gfx_perf_report {
public:
    fixed_report(std::string_view name, std::string_view extension, std::string text)
        : gfx_perf_report(name, extension)
        , m_text(std::move(text))
    {
    }
    // Public counters, so a test that keeps a plain pointer to the report can see how often the
    // container called it.
    int prepared = 0;
    int released = 0;
    void prepare_data() override { ++prepared; }
    void release_data() override { ++released; }

protected:
    void write_contents() override { write_data(m_text.data(), m_text.size()); }

private:
    std::string m_text;
};

gfx_perf_report_handle make_fixed(std::string_view name, std::string_view extension, std::string text = "x")
{
    return gfx_perf_report_handle(new fixed_report(name, extension, std::move(text)));
}

class reports_suite : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The random number and the test's name keep runs at the same time apart. The folder is
        // removed and not created, so the code that writes the zip has to make it.
        folder = std::filesystem::temp_directory_path()
            / ("gfx_reports_" + std::to_string(std::random_device {}()) + "_"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Writes the container and opens the zip; the entry names sorted.
    std::vector<std::string> write_and_list(gfx_perf_report_container* container)
    {
        std::string path;
        const err_code_t error = gfx_write_report_zip(container, "Test", path);
        EXPECT_FALSE(error.failed()) << path;
        kmap_class file(path);
        // Kept in the fixture so that entry_text can read from the same zip afterwards. Names are
        // returned in the order entries() gives them, and the tests compare whole lists, so that
        // order matters.
        archive = UTL_zip_archive::open(file);
        EXPECT_TRUE(archive) << path;
        std::vector<std::string> names;
        if (archive) {
            for (const zip_entry& entry : archive->entries())
                names.push_back(entry.name);
        }
        return names;
    }
    // Needs an open archive, so write_and_list must have succeeded first.
    std::string entry_text(const std::string& name)
    {
        std::vector<uint8_t> bytes;
        EXPECT_FALSE(archive->read_file(name, bytes).failed()) << name;
        return std::string(bytes.begin(), bytes.end());
    }

    std::filesystem::path folder;
    std::unique_ptr<UTL_zip_archive> archive;
};

TEST_F(reports_suite, repeated_names_share_one_counter_per_zip)
{
    struct row {
        std::vector<std::pair<std::string, std::string>> reports; // name, extension
        std::vector<std::string> entries; // sorted
    };
    // The number goes up with each repeat in the zip, whatever the name: in the second row the
    // repeated A takes 1 and the repeated B takes 2. In the expected lists \"Resources (1).csv\"
    // comes before \"Resources.csv\" because a space sorts before a dot.
    const row rows[] = {
        { { { "Resources", "csv" }, { "Resources", "csv" }, { "Resources", "csv" } },
            { "Resources (1).csv", "Resources (2).csv", "Resources.csv" } },
        { { { "A", "" }, { "A", "" }, { "B", "" }, { "B", "" } }, { "A", "A (1)", "B", "B (2)" } },
    };
    for (const row& r : rows) {
        auto container = gfx_create_perf_report_container(folder.string());
        for (const auto& [name, extension] : r.reports)
            container->add_report(make_fixed(name, extension));
        EXPECT_EQ(write_and_list(container.get()), r.entries);
        std::filesystem::remove_all(folder);
    }
}

TEST_F(reports_suite, a_compound_is_a_folder_and_prepares_and_releases_its_children)
{
    // The plain pointers stay usable because handles take over the reports below: the compound
    // holds its children and the container holds the compound.
    auto* heaps = new fixed_report("Heaps", "csv", "Type\n1\n");
    auto* stats = new fixed_report("Stats", "json", "{}");
    auto* compound = new gfx_compound_perf_report("Device");
    compound->add_report(gfx_perf_report_handle(heaps));
    compound->add_report(gfx_perf_report_handle(stats));
    // Inside the folder a report without an extension is listed as \"Name.\", with the dot, while
    // the test above expects a bare \"A\" at the top of the zip.
    compound->add_report(make_fixed("Name", ""));
    compound->add_report(make_fixed("Heaps", "csv"));
    // An extra reference, so that heaps->released can still be read after the container and the
    // compound are gone.
    const gfx_perf_report_handle keep = gfx_perf_report_handle::retain(heaps);
    {
        auto container = gfx_create_perf_report_container(folder.string());
        container->add_report(gfx_perf_report_handle(compound));
        // Already 1 before anything is written: adding the compound to the container prepares its
        // children, and they are prepared once.
        EXPECT_EQ(heaps->prepared, 1);
        EXPECT_EQ(write_and_list(container.get()),
            (std::vector<std::string> {
                "Device/Heaps (1).csv", "Device/Heaps.csv", "Device/Name.", "Device/Stats.json" }));
        EXPECT_EQ(entry_text("Device/Heaps.csv"), "Type\n1\n");
        EXPECT_EQ(entry_text("Device/Stats.json"), "{}");
    }
    EXPECT_EQ(heaps->released, 1);
}

TEST_F(reports_suite, resources_csv_quotes_names_and_parses_back_field_for_field)
{
    int anchor = 0;
    // The fields are name, type, region, address, size and a pointer. Type 7 and region 2 have no
    // text of their own and must come out as \"Unknown\" and an empty field; the empty name makes
    // the writer fall back on the type and the pointer.
    const std::vector<gfx_memory_resource_row> rows = {
        { "plain", 0, 0, 0x1000, 4096, nullptr },
        { "C:/art/tree, \"big\".png", 1, 1, 0, 65536, nullptr },
        { "two\nlines", 7, 2, 0xdeadbeef, 1, nullptr },
        { "", 1, 0, 0x20, 8, &anchor },
    };
    const std::string text = gfx_format_memory_resource_csv(rows, false);
    const std::optional<csv_records> records = rfc4180_read(text);
    ASSERT_TRUE(records) << text;
    ASSERT_EQ(records->size(), rows.size() + 1);
    EXPECT_EQ((*records)[0], (std::vector<std::string> { "Name", "Type", "Region", "Address", "Size", "Age" }));
    EXPECT_EQ((*records)[1], (std::vector<std::string> { "plain", "Image", "Device", "0x1000", "4096", "0" }));
    EXPECT_EQ((*records)[2],
        (std::vector<std::string> { "C:/art/tree, \"big\".png", "Buffer", "Host", "0x0", "65536", "0" }));
    EXPECT_EQ((*records)[3], (std::vector<std::string> { "two\nlines", "Unknown", "", "0xdeadbeef", "1", "0" }));
    char unnamed[64];
    // The text of %p differs between platforms, so the expected name is formatted here and not
    // written out.
    std::snprintf(unnamed, sizeof(unnamed), "Buffer: %p", static_cast<const void*>(&anchor));
    EXPECT_EQ((*records)[4][0], unnamed);

    // Without the resources that have no device address or lie in host memory.
    const std::optional<csv_records> device_only = rfc4180_read(gfx_format_memory_resource_csv(rows, true));
    ASSERT_TRUE(device_only);
    // The header and three rows. Only the second row goes, having address 0 and lying in host
    // memory; the row with the unknown region stays.
    ASSERT_EQ(device_only->size(), 4u);
    EXPECT_EQ((*device_only)[1][0], "plain");
    EXPECT_EQ((*device_only)[2][0], "two\nlines");
    EXPECT_EQ((*device_only)[3][0], unnamed);

    // Compared as raw text because the reader accepts both line endings: no rows still give the
    // header, ended by a plain line feed.
    EXPECT_EQ(gfx_format_memory_resource_csv({}, false), "Name,Type,Region,Address,Size,Age\n");
}

TEST_F(reports_suite, the_resources_report_lists_live_resources_in_its_zip_entry)
{
    // Never passed to the report, which has to find it among the live resources; it must therefore
    // stay alive until the zip is written.
    gfx_memory_resource resource(
        nullptr, "textures/a,b \"c\".png", nullptr, gfx_memory_region_device, gfx_memory_resource_image);
    resource.set_address(0x4000);
    resource.set_size(1234);
    auto container = gfx_create_perf_report_container(folder.string());
    container->add_report(gfx_create_memory_resource_perf_report());
    ASSERT_EQ(write_and_list(container.get()), (std::vector<std::string> { "Resources.csv" }));
    const std::optional<csv_records> records = rfc4180_read(entry_text("Resources.csv"));
    ASSERT_TRUE(records);
    // Searched by name and not by position, as other resources alive in the process may be listed
    // too.
    bool found = false;
    for (const std::vector<std::string>& record : *records) {
        if (!record.empty() && record[0] == "textures/a,b \"c\".png") {
            found = true;
            EXPECT_EQ(record,
                (std::vector<std::string> { "textures/a,b \"c\".png", "Image", "Device", "0x4000", "1234", "0" }));
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(reports_suite, a_report_that_cannot_be_written_is_an_error_with_its_reason)
{
    // The folder's place is taken by a file, so neither the folder nor the zip can be made.
    std::filesystem::create_directories(folder);
    const std::filesystem::path blocker = folder / "blocker";
    std::ofstream(blocker) << "not a folder";
    auto container = gfx_create_perf_report_container((blocker / "reports").string());
    container->add_report(make_fixed("Resources", "csv"));
    std::string path;
    const err_code_t error = gfx_write_report_zip(container.get(), {}, path);
    EXPECT_TRUE(error.failed());
    EXPECT_FALSE(error.message.empty());
    // The path is filled in even on failure, and an empty title falls back to \"Report\".
    EXPECT_NE(path.find("Report - "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path));

    // A null container is reported as an error like any other.
    EXPECT_TRUE(gfx_write_report_zip(nullptr, {}, path).failed());
}

TEST(report_texts, zip_names_and_byte_sizes)
{
    std::tm time {};
    // std::tm counts years from 1900 and months from 0, so 11 is December.
    time.tm_year = 2026 - 1900;
    time.tm_mon = 11;
    time.tm_mday = 12;
    time.tm_hour = 7;
    time.tm_min = 16;
    time.tm_sec = 36;
    EXPECT_EQ(gfx_report_zip_file_name("", time), "Report - 2026-12-12 07.16.36.zip");
    EXPECT_EQ(gfx_report_zip_file_name("Memory", time), "Memory - 2026-12-12 07.16.36.zip");

    struct row {
        uint64_t bytes;
        const char* text;
    };
    // A unit is left only when the value exceeds 1024: 1024 stays in bytes and 1025 becomes 1.00
    // kb. 1572864 is divided twice, to 1536 and then 1.5. The units end at pb, so 2^62 gives 4096
    // pb, although that is more than 1024.
    const row rows[] = {
        { 0, "0.00 b" },
        { 1024, "1024.00 b" },
        { 1025, "1.00 kb" },
        { 1572864, "1.50 mb" },
        { uint64_t { 3 } << 30, "3.00 gb" },
        { uint64_t { 1 } << 62, "4096.00 pb" },
    };
    for (const row& r : rows)
        EXPECT_EQ(gfx_format_byte_size(r.bytes), r.text) << r.bytes;
    EXPECT_EQ(gfx_format_signed_byte_size(-2048), "-2.00 kb");
    // The magnitude, 2^63, does not fit in int64_t, so plain negation would overflow; divided by
    // 2^50 it gives 8192.
    EXPECT_EQ(gfx_format_signed_byte_size(INT64_MIN), "-8192.00 pb");
}

} // namespace
