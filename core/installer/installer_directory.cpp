#include "core/installer/installer_directory.h"

#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/files/file_header.h"
#include "core/files/kmap.h"
#include "core/installer/ins_read_util.h"
#include "core/types/command_line_options.h"
#include "core/types/translate.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

// Size on disk: the bytes rounded up, then up again to whole 4096-byte blocks, in KiB. The product in single
// precision is part of the format: the installer and the updater must agree on every size.
double install_kb_of(float disk_kb)
{
    const float bytes = disk_kb * 1024.0f;
    const double whole_bytes = std::ceil(static_cast<double>(bytes));
    return 4.0 * std::ceil(whole_bytes / 4096.0);
}

// No real file is larger: 16 TiB is the most the Windows file system holds with its usual cluster size. A
// manifest naming more is damaged, and a size that large would only overflow the limits derived from it.
constexpr double ins_max_file_kb = 16.0 * 1024 * 1024 * 1024;

void apply_install_numeric(installer_directory& dir)
{
    const command_line_options& options = get_command_line_options();
    if (!options.has_option("--install_numeric"))
        return;
    const std::string text = options.get_value("--install_numeric");
    int32_t build = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), build);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        debug_log_printf(2, "INS", "Ignoring --install_numeric=%s: not a build number", text.c_str());
        return;
    }
    dir.selected_build = build;
    debug_log_printf(0, "INS", "Build number selected to %d by command line.\n", build);
}

} // namespace

installer_directory& get_installer_directory()
{
    static installer_directory dir;
    return dir;
}

void installer_directory::clear()
{
    dvd_root.clear();
    build_base.clear();
    dvd_lines.clear();
    groups.clear();
    header_version = 0;
    source_mode = 0;
    latest_build = 0;
}

ins_file_record& installer_directory::file_for_selected_build(size_t i)
{
    UTL_ASSERT(i < groups.size() && !groups[i].empty());
    ins_file_group& group = groups[i];
    for (ins_file_record& record : group)
        if (record.build >= selected_build)
            return record;
    return group.back();
}

const ins_file_record& installer_directory::file_for_selected_build(size_t i) const
{
    return const_cast<installer_directory*>(this)->file_for_selected_build(i);
}

bool ins_group_has_signature(const ins_file_group& group, const std::string& signature)
{
    for (const ins_file_record& record : group)
        if (record.signature == signature)
            return true;
    return false;
}

std::string ins_manifest_path_problem(std::string_view path)
{
    if (path.empty())
        return "the path is empty";
    if (path.front() == '/')
        return "the path is absolute";
    for (char c : path) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == ':')
            return "the path has a drive prefix or a ':'";
        if (c == '\\')
            return "the path has a '\\'";
        if (u < 0x20 || u == 0x7F)
            return "the path has a control character";
    }
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (part.empty())
            return "the path has an empty component";
        if (part == "." || part == "..")
            return "the path has a \"" + std::string(part) + "\" component";
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return {};
}

int32_t read_installer_directory(
    const std::string& path, installer_directory& dir, int32_t mode, std::string* error_text)
{
    if (error_text)
        error_text->clear();
    dir.header_version = 0;
    dir.groups.clear();
    dir.source_mode = mode;
    dir.latest_build = 0;
    dir.selected_build = -1;
    std::string prefix;
    std::string last_path;
    int32_t disk = mode == 2 ? 0 : -1;

    kmap_class file;
    if (!file.open(path)) {
        if (error_text)
            *error_text = path + ": the file cannot be opened";
        return ins_read_cannot_open;
    }
    static const int32_t versions[] = { 1100, 0 };
    dir.header_version = file.check_file(file_header_text, versions, "INSTALLER", nullptr);
    if (dir.header_version == 0) {
        if (error_text)
            *error_text = path + ": the header is not that of a manifest this installer reads";
        return ins_read_header_rejected;
    }

    // A manifest that cannot be used whole is not used at all: half a file list would make the planning
    // delete what the missing half still needs.
    auto fail = [&](const char* place, const std::string& what) {
        const std::string text = ins_line_error(file, place, what);
        debug_log_printf(3, "INS", "Unusable installation manifest: %s", text.c_str());
        if (error_text)
            *error_text = text;
        dir.groups.clear();
        dir.header_version = 0;
        dir.latest_build = 0;
        return ins_read_bad_content;
    };

    // Numbers are taken as far as they read and refuse the manifest only for a size beyond any file (the log
    // notes the others): no number can carry a record out of the installation folder, only a path can. Each number is a field of its own, so a
    // damaged one never shifts those after it into the signature or the name.
    ins_number_notes notes;
    while (file.has_more()) {
        const char* line = file.cursor();
        if (file.match_token("DIR", false)) {
            file.get_rest_of_line(&prefix);
        } else if (file.match_token("DISK", false)) {
            if (mode == 2)
                disk = ins_read_int(file, notes);
            file.get_rest_of_line(nullptr);
        } else if (file.match_token("FILE", false)) {
            ins_file_record record;
            const int32_t flags = ins_read_int(file, notes);
            record.build = ins_read_int(file, notes);
            // Scenery bounds stay as written, even outside the grid: the region tables take only the tiles
            // that exist.
            record.west = ins_read_int(file, notes);
            record.south = ins_read_int(file, notes);
            record.east = ins_read_int(file, notes);
            record.north = ins_read_int(file, notes);
            record.download_kb = ins_read_decimal(file, notes);
            const float disk_kb = ins_read_decimal(file, notes);
            file.get_word(&record.signature);
            std::string name;
            file.get_rest_of_line(&name);

            for (const double kb : { static_cast<double>(record.download_kb), static_cast<double>(disk_kb) })
                if (!(kb <= ins_max_file_kb)) {
                    char size[64];
                    std::snprintf(size, sizeof(size), "%.0f", kb);
                    return fail(line, std::string("the size ") + size + " KiB is larger than any file can be");
                }

            record.os = flags & ins_flag_os_mask;
            record.is_scenery = (flags & ins_flag_scenery) ? 1 : 0;
            record.optional_kind = flags & ins_flag_optional_mask;
            record.packing = flags & ins_flag_packing_mask;
            if (record.build > dir.latest_build)
                dir.latest_build = record.build;
            record.install_kb = install_kb_of(disk_kb);
            record.path = prefix + name;
            record.disk = disk;

            if (!record.path.empty() && record.path.back() == '/') {
                VEZARI_alert(
                    translate_string("While reading the directory text file, Corvida found a path that has no file."),
                    translate_string("This cannot be used in the installer."),
                    translate_string("Please report this to Corvida customer support via the support page of the "
                                     "Corvida web site, and include the path below."),
                    record.path, alert_error_exit, __FILE__, __LINE__);
                return fail(line, "the path \"" + record.path + "\" names a folder, not a file");
            }
            const std::string problem = ins_manifest_path_problem(record.path);
            if (!problem.empty())
                return fail(line, problem + ": \"" + record.path + "\"");

            if (dir.groups.empty() || record.path != last_path) {
                dir.groups.emplace_back();
                last_path = record.path;
            }
            dir.groups.back().push_back(std::move(record));
        } else {
            file.get_rest_of_line(nullptr);
        }
    }

    ins_log_number_notes(file, notes, "Installation manifest");

    dir.selected_build = dir.latest_build;
    apply_install_numeric(dir);
    return ins_read_ok;
}
