/*
 * Turns one folder tree per build into a build folder of raw and zipped files with a zipped
 * manifest, and makes the server lists that name those folders. standin_make_builds scans every
 * tree, then stores the files, and only then writes the manifests, because a record needs the
 * download sizes found while packing. packing_for is asked both when storing a file and when
 * describing it, which keeps folder and manifest in agreement. standin_write_server_lists needs
 * the result of that call. A failure ends the call and leaves on disk what was already written.
 */
#include "tools/standin_build.h"

#include "tools/standin_crypto.h"
#include "tools/standin_files.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <optional>
#include <set>

namespace fs = std::filesystem;

namespace {

// What the scan learned of one file. The content is not kept: write_build_folder takes it from the
// source again, so a tree must not change during a call, or the MD5 in the manifest would no
// longer fit the stored file.
struct tree_file {
    std::string md5;
    uint64_t size = 0;
    std::string source; // absolute path in the tree
};

// The state of one path in one build: present with its content and packing, or gone.
struct file_state {
    bool present = false;
    std::string md5;
    standin_packing packing = standin_packing::raw;
    // Two gone states are equal whatever their other fields hold, so a run of builds without the
    // file stays one record.
    bool operator==(const file_state& o) const
    {
        return present == o.present && (!present || (md5 == o.md5 && packing == o.packing));
    }
};

// Keeps the trailing slash: "a/b/c.txt" gives "a/b/", and a path without a slash gives an empty
// text. Joined with name_of it gives the path again.
std::string folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Manifest order: files at the top first, then folder by folder, so that every "DIR" line comes after the
// files without a folder and the files of one zipped folder sit next to each other.
bool manifest_less(const std::string& a, const std::string& b)
{
    std::string fa = folder_of(a), fb = folder_of(b);
    // Comparing folders before names keeps a folder's files together. Plain path order would put
    // "a/b/x" between "a/a" and "a/c"; here both files of "a/" come first.
    if (fa != fb) {
        if (fa.empty() || fb.empty())
            return fa.empty();
        return fa < fb;
    }
    return a < b;
}

// The manifest reads a name as the rest of its line after the blanks that follow the signature.
err_code_t check_name(const std::string& path)
{
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
    // negative and pass for control characters.
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return err_from_errno(EINVAL, "a control character in the file name \"" + path + "\"");
    size_t start = 0;
    // The "<=" lets an empty last part be seen, so "a/" and an empty path are refused just as
    // "a//b" is. Folder parts are checked too, since they end up on "DIR" lines.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (part.empty() || part.front() == ' ' || part.front() == '\t')
            return err_from_errno(EINVAL, "a file name begins with a blank: \"" + path + "\"");
        start = end + 1;
    }
    return err_no_error;
}

// Adds every regular file below the tree, keyed by its path relative to the tree with '/' as
// separator, the form that the pack rules and the manifest use. Folders are not entered
// themselves, so an empty one leaves no trace in a build. Each file is read whole to compute its
// MD5.
err_code_t scan_tree(const std::string& tree, std::map<std::string, tree_file>& out)
{
    std::error_code ec;
    fs::path base = fs::absolute(tree, ec);
    if (ec || !fs::is_directory(base, ec))
        return err_from_errno(ENOENT, "not a folder: " + tree);
    fs::recursive_directory_iterator it(base, ec), end;
    if (ec)
        return err_from_errno(ec.value(), "cannot list " + tree);
    for (; it != end; it.increment(ec)) {
        if (ec)
            return err_from_errno(ec.value(), "cannot list " + tree);
        if (!it->is_regular_file(ec))
            continue;
        std::string rel = fs::relative(it->path(), base, ec).generic_string();
        if (ec)
            return err_from_errno(ec.value(), "cannot name " + it->path().string());
        TRY_ERR(check_name(rel));
        std::string data;
        TRY_ERR(standin_read_file(it->path().string(), data));
        out[rel] = { standin_md5_hex(data), data.size(), it->path().string() };
    }
    return err_no_error;
}

// The prefix is compared as plain text, so "data" also matches "database/x". The answer depends on
// nothing but the options and the path, so a path is packed the same way in every build of a call.
standin_packing packing_for(const standin_build_options& options, const std::string& path)
{
    standin_packing p = options.default_packing;
    for (const standin_pack_rule& rule : options.rules)
        if (path.rfind(rule.prefix, 0) == 0) {
            p = rule.packing;
            break;
        }
    if (p == standin_packing::zip_folder && folder_of(path).empty())
        p = standin_packing::zip_file;
    return p;
}

// Closes the archive on the early returns of write_zip. The result of closing is dropped there
// because another error is already on its way to the caller.
struct zip_close {
    void operator()(zipFile z) const { zipClose(z, nullptr); }
};

struct zip_entry {
    std::string name;
    std::string data;
};

err_code_t write_zip(const std::string& path, const std::vector<zip_entry>& entries)
{
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec)
        return err_from_errno(ec.value(), "cannot create the folder of " + path);
    zipFile raw = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!raw)
        return err_from_zip(ZIP_ERRNO, "cannot create " + path);
    // Only guards the handle; the minizip calls below go on using raw.
    std::unique_ptr<void, zip_close> zip(raw);
    for (const zip_entry& e : entries) {
        zip_fileinfo info {};
        // A fixed date keeps the archives of equal files byte for byte equal between runs.
        info.tmz_date.tm_year = 2020;
        info.tmz_date.tm_mon = 0;
        info.tmz_date.tm_mday = 1;
        // Zip64 has to be chosen when the entry is opened, before any of its data is written, so
        // the uncompressed size decides.
        int large = e.data.size() >= 0xFFFFFFFFull ? 1 : 0;
        int r = zipOpenNewFileInZip64(
            raw, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, large);
        if (r != ZIP_OK)
            return err_from_zip(r, "cannot add " + e.name + " to " + path);
        size_t done = 0;
        // minizip takes a length as unsigned, so the data goes in pieces of at most 1 MiB. An
        // empty file skips the loop and still gets its entry.
        while (done < e.data.size()) {
            unsigned chunk = static_cast<unsigned>(std::min<size_t>(e.data.size() - done, 1u << 20));
            r = zipWriteInFileInZip(raw, e.data.data() + done, chunk);
            if (r != ZIP_OK)
                return err_from_zip(r, "cannot write " + e.name + " into " + path);
            done += chunk;
        }
        r = zipCloseFileInZip(raw);
        if (r != ZIP_OK)
            return err_from_zip(r, "cannot finish " + e.name + " in " + path);
    }
    // Closing writes the archive's central directory, so a failure here must reach the caller.
    // Releasing the guard first keeps the handle from being closed twice.
    zip.release();
    int r = zipClose(raw, nullptr);
    if (r != ZIP_OK)
        return err_from_zip(r, "cannot finish " + path);
    return err_no_error;
}

// A size that cannot be read counts as 0 and does not fail the build.
uint64_t file_size_or_zero(const std::string& path)
{
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

std::string format_kb(double kb)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", kb);
    return text;
}

// Writes one build folder: every file of the build as its packing says. Returns each path's download size.
err_code_t write_build_folder(const standin_build_options& options, const std::string& folder,
    const std::map<std::string, tree_file>& files, std::map<std::string, double>& download_kb)
{
    // Names already taken in this build folder. The manifest's own name is taken from the start,
    // so a zipped "directory.txt" at the top of a tree is refused. A raw "a.zip" beside a zipped
    // "a" is refused as well.
    std::set<std::string> outputs = { "directory.txt.zip" };
    auto claim = [&](const std::string& name) -> err_code_t {
        if (!outputs.insert(name).second)
            return err_from_errno(EEXIST, "two files of the build would be stored as " + name);
        return err_no_error;
    };
    std::map<std::string, std::vector<std::string>> folders; // zipped folder -> its files

    for (const auto& [path, file] : files) {
        standin_packing packing = packing_for(options, path);
        std::string target = folder + "/" + path;
        if (packing == standin_packing::raw) {
            TRY_ERR(claim(path));
            std::error_code ec;
            fs::create_directories(fs::path(target).parent_path(), ec);
            if (ec)
                return err_from_errno(ec.value(), "cannot create the folder of " + target);
            fs::copy_file(file.source, target, fs::copy_options::overwrite_existing, ec);
            if (ec)
                return err_from_errno(ec.value(), "cannot copy " + file.source);
            download_kb[path] = static_cast<double>(file.size) / 1024.0;
        } else if (packing == standin_packing::zip_file) {
            TRY_ERR(claim(path + ".zip"));
            std::string data;
            TRY_ERR(standin_read_file(file.source, data));
            TRY_ERR(write_zip(target + ".zip", { { name_of(path), std::move(data) } }));
            // The size of the archive counts, not that of the file, since the archive is what gets
            // downloaded.
            download_kb[path] = static_cast<double>(file_size_or_zero(target + ".zip")) / 1024.0;
        } else {
            // Only collected here: the archive can be written once all files of the folder are
            // known.
            folders[folder_of(path)].push_back(path);
        }
    }
    for (const auto& [dir, paths] : folders) {
        // "a/b/" becomes "a/b.zip", which lies beside the place of the folder and not in it. The
        // folder text is never empty here, because packing_for turns zip_folder into zip_file for
        // files at the top.
        std::string archive = dir.substr(0, dir.size() - 1) + ".zip";
        TRY_ERR(claim(archive));
        std::vector<zip_entry> entries;
        for (const std::string& path : paths) {
            std::string data;
            TRY_ERR(standin_read_file(files.at(path).source, data));
            entries.push_back({ name_of(path), std::move(data) });
        }
        TRY_ERR(write_zip(folder + "/" + archive, entries));
        // The archive comes once for all its files; each carries its share of it.
        double share = static_cast<double>(file_size_or_zero(folder + "/" + archive)) / 1024.0
            / static_cast<double>(paths.size());
        // For an archive of 30 KiB with three files each path gets 10, so the sum over the records
        // counts the archive once.
        for (const std::string& path : paths)
            download_kb[path] = share;
    }
    return err_no_error;
}

// A scenery file lies below "Earth nav data/<tile>/" of its package, the tile named by the latitude and longitude
// of its south-west corner ("+40-080"). Such a file gets the scenery flag and that one tile as its bounds (grid
// column and row); any other file neither.
std::string flags_and_bounds(const standin_manifest_record& r)
{
    int32_t flags = static_cast<int32_t>(r.packing);
    const std::string marker = "/Earth nav data/";
    const size_t at = r.path.find(marker);
    int latitude = 0, longitude = 0;
    char rest = 0;
    // The field widths split "+40-080/" into 40, -80 and '/'. The third conversion makes sure that
    // the tile name ends there and is a folder. A corner off the ten-degree grid makes the file an
    // ordinary one.
    if (at != std::string::npos && r.path.compare(0, 15, "Global Scenery/") == 0
        && std::sscanf(r.path.c_str() + at + marker.size(), "%3d%4d%c", &latitude, &longitude, &rest) == 3
        && rest == '/' && latitude % 10 == 0 && longitude % 10 == 0) {
        flags |= 0x08;
        // The shifts make both counts start at 0, at 180 degrees west and 90 degrees south.
        // "+40-080" gives column (-80 + 180) / 10 = 10 and row (40 + 90) / 10 = 13. Both are
        // written twice because the bounds begin and end with the same tile. For a file zipped
        // alone the flags become 64 | 8 = 72.
        const std::string column = std::to_string((longitude + 180) / 10);
        const std::string row = std::to_string((latitude + 90) / 10);
        return std::to_string(flags) + " " + std::to_string(r.build) + " " + column + " " + row + " " + column + " "
            + row + " ";
    }
    return std::to_string(flags) + " " + std::to_string(r.build) + " 0 0 0 0 ";
}

std::string manifest_text(const std::vector<standin_manifest_record>& records, int32_t disk)
{
    std::string text = "I\n1100 Version\nINSTALLER\n";
    if (disk >= 0)
        text += "DISK " + std::to_string(disk) + "\n";
    // Starts empty, so the files at the top, which manifest_less sorts first, get no "DIR" line.
    // The records must arrive in that order: a line is written at each change of folder, and the
    // "FILE" lines carry only the bare name.
    std::string dir;
    for (const standin_manifest_record& r : records) {
        std::string folder = folder_of(r.path);
        if (folder != dir) {
            text += "DIR " + folder + "\n";
            dir = folder;
        }
        text += "FILE " + flags_and_bounds(r) + format_kb(r.download_kb) + " " + format_kb(r.install_kb) + " " + r.signature + " " + name_of(r.path)
            + "\n";
    }
    return text;
}

struct unz_close {
    void operator()(unzFile u) const { unzClose(u); }
};

} // namespace

std::string standin_build_folder_name(int32_t build) { return "build_" + std::to_string(build); }

err_code_t standin_make_builds(const standin_build_options& options, standin_build_result* result)
{
    if (options.builds.empty())
        return err_from_errno(EINVAL, "no build to make");
    // The history below closes a record with the number of the build before the change, so a
    // file's records rise only if the builds do. Equal numbers would also share one build folder.
    for (size_t i = 1; i < options.builds.size(); ++i)
        if (options.builds[i].build <= options.builds[i - 1].build)
            return err_from_errno(EINVAL, "builds must be given oldest first, with rising numbers");
    // Testing the first is enough, as the others are higher.
    if (options.builds.front().build <= 0)
        return err_from_errno(EINVAL, "build numbers must be positive");

    // All trees are scanned before anything is removed or written, so a missing tree or a refused
    // name leaves earlier build folders as they were.
    std::vector<std::map<std::string, tree_file>> trees(options.builds.size());
    for (size_t i = 0; i < options.builds.size(); ++i)
        TRY_ERR(scan_tree(options.builds[i].tree, trees[i]));

    std::error_code ec;
    fs::create_directories(options.root, ec);
    if (ec)
        return err_from_errno(ec.value(), "cannot create " + options.root);

    // Filled apart from the caller's result and moved there at the end, so a failed call leaves
    // that one untouched.
    standin_build_result out;
    std::vector<std::map<std::string, double>> download_kb(options.builds.size());
    for (size_t i = 0; i < options.builds.size(); ++i) {
        std::string folder = (fs::path(options.root) / standin_build_folder_name(options.builds[i].build)).string();
        fs::remove_all(folder, ec);
        if (ec)
            return err_from_errno(ec.value(), "cannot clear " + folder);
        fs::create_directories(folder, ec);
        if (ec)
            return err_from_errno(ec.value(), "cannot create " + folder);
        TRY_ERR(write_build_folder(options, folder, trees[i], download_kb[i]));
        out.folders.push_back(folder);
    }

    // The set drops paths that occur in several builds. Its plain order is not the manifest's,
    // hence the second sort.
    std::vector<std::string> all_paths;
    {
        std::set<std::string> seen;
        for (const auto& tree : trees)
            for (const auto& entry : tree)
                seen.insert(entry.first);
        all_paths.assign(seen.begin(), seen.end());
        std::sort(all_paths.begin(), all_paths.end(), manifest_less);
    }

    for (size_t k = 0; k < options.builds.size(); ++k) {
        std::vector<standin_manifest_record> records;
        for (const std::string& path : all_paths) {
            // The manifest of build k looks at builds 0 to k only; a path that first appears later
            // is left out of it.
            bool in_history = false;
            for (size_t j = 0; j <= k; ++j)
                in_history = in_history || trees[j].count(path);
            if (!in_history)
                continue;
            // Follows one path through the builds and opens a record at each change of content or
            // presence. With contents A, A, B in builds 100, 200 and 300, the manifest of 300
            // holds A numbered 200 and B numbered 300, while the manifest of 200 holds just A
            // numbered 200. A path first found in 200 starts with "GONE" numbered 100.
            std::optional<file_state> last;
            for (size_t j = 0; j <= k; ++j) {
                file_state now;
                auto it = trees[j].find(path);
                if (it != trees[j].end())
                    now = { true, it->second.md5, packing_for(options, path) };
                // A path that only appears in a later build is "GONE" in the first: an install of that first
                // build must not fetch it.
                if (last && *last == now)
                    continue;
                if (!last && !now.present && j != 0)
                    continue;
                // The version before this one ends with the build before this one.
                if (last)
                    records.back().build = options.builds[j - 1].build;
                standin_manifest_record r;
                r.path = path;
                // Provisional: the number is raised when the next change or the end of the history
                // shows how long this version lasted.
                r.build = options.builds[j].build;
                if (now.present) {
                    r.packing = now.packing;
                    r.signature = now.md5;
                    // The lookup cannot miss, because write_build_folder has entered a size for
                    // every file of tree j.
                    r.download_kb = download_kb[j].at(path);
                    r.install_kb = static_cast<double>(it->second.size) / 1024.0;
                } else {
                    // Packing and sizes keep their defaults, so the line shows sizes of 0.000. A
                    // scenery path still gets its flag and bounds, which come from the path alone.
                    r.signature = "GONE";
                }
                records.push_back(std::move(r));
                last = now;
            }
            // The current version runs up to this build.
            if (last)
                records.back().build = options.builds[k].build;
        }
        std::string manifest = manifest_text(records, options.disk);
        TRY_ERR(write_zip(out.folders[k] + "/directory.txt.zip", { { "directory.txt", manifest } }));
        out.records.push_back(std::move(records));
    }
    if (result)
        *result = std::move(out);
    return err_no_error;
}

std::string standin_server_list_text(const standin_server_list_spec& spec)
{
    std::string text = "I\n1100 Version\nSERVERS\n";
    text += "FINAL " + spec.final_folder + "\n";
    text += "BETA http://@HTTP_HOST@/mirrors/m1/" + spec.beta_folder + "\n";
    text += "FULL @CDN_URL@/" + spec.final_folder + "\n";
    text += "FINAL_VERSION " + std::to_string(spec.final_version) + "\n";
    text += "BETA_VERSION " + std::to_string(spec.beta_version) + "\n";
    text += "MANIFEST " + spec.final_folder + "/directory.txt.zip\n";
    // Each mirror takes three lines: the host, the path and a title. With two mirrors the paths
    // are "/mirrors/m1/" and "/mirrors/m2/".
    for (int i = 1; i <= spec.mirrors; ++i)
        text += "SERVER @HTTP_HOST@\n/mirrors/m" + std::to_string(i) + "/\nStand-in mirror " + std::to_string(i) + "\n";
    text += "ENDOFLIST\n";
    return text;
}

std::string standin_expand_placeholders(std::string text, const std::string& http_host, const std::string& cdn_url)
{
    for (const auto& [key, value] : { std::pair<std::string, std::string> { "@HTTP_HOST@", http_host },
             std::pair<std::string, std::string> { "@CDN_URL@", cdn_url } }) {
        size_t at = 0;
        while ((at = text.find(key, at)) != std::string::npos) {
            text.replace(at, key.size(), value);
            // Goes on behind the inserted value, so a value that contains its own placeholder
            // cannot keep the loop running forever.
            at += value.size();
        }
    }
    return text;
}

err_code_t standin_write_server_lists(
    const standin_build_options& options, const standin_build_result& result, int mirrors)
{
    // Only the counts are compared, since the folder names are built again from the options.
    // Refusing an empty list also keeps the size() - 1 at the end from wrapping around.
    if (result.folders.size() != options.builds.size() || options.builds.empty())
        return err_from_errno(EINVAL, "the build result does not belong to these options");
    auto spec_for = [&](size_t i) {
        standin_server_list_spec spec;
        spec.final_folder = standin_build_folder_name(options.builds[i].build);
        spec.beta_folder = spec.final_folder;
        spec.final_version = options.builds[i].build;
        spec.beta_version = options.builds[i].build;
        spec.mirrors = mirrors;
        return spec;
    };
    for (size_t i = 0; i < options.builds.size(); ++i)
        TRY_ERR(standin_write_file(
            (fs::path(options.root) / ("server_list_12_" + std::to_string(options.builds[i].build) + ".txt")).string(),
            standin_server_list_text(spec_for(i))));
    return standin_write_file((fs::path(options.root) / "server_list_12.txt").string(),
        standin_server_list_text(spec_for(options.builds.size() - 1)));
}

// The output is emptied first and filled piece by piece, so after a failed read it may hold the
// beginning of the entry. Use it only on success.
err_code_t standin_read_zip_entry(const std::string& zip_path, const std::string& entry, std::string& out)
{
    out.clear();
    unzFile raw = unzOpen64(zip_path.c_str());
    if (!raw)
        return err_app(err_app_zip_open, zip_path);
    std::unique_ptr<void, unz_close> zip(raw);
    // The 1 asks for a case-sensitive match of the entry name.
    int r = unzLocateFile(raw, entry.c_str(), 1);
    if (r != UNZ_OK)
        return err_from_zip(r, entry + " is not in " + zip_path);
    unz_file_info64 info {};
    r = unzGetCurrentFileInfo64(raw, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (r != UNZ_OK)
        return err_from_zip(r, zip_path);
    r = unzOpenCurrentFile(raw);
    if (r != UNZ_OK)
        return err_from_zip(r, zip_path);
    char buffer[65536];
    for (;;) {
        int n = unzReadCurrentFile(raw, buffer, sizeof buffer);
        if (n < 0) {
            unzCloseCurrentFile(raw);
            return err_from_zip(n, zip_path);
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    // minizip compares the checksum when an entry read to its end is closed, so damaged data may
    // show up only in this result.
    r = unzCloseCurrentFile(raw);
    if (r != UNZ_OK)
        return err_from_zip(r, zip_path);
    return err_no_error;
}

err_code_t standin_highest_build(const std::string& manifest_zip, int32_t& out)
{
    std::string text;
    TRY_ERR(standin_read_zip_entry(manifest_zip, "directory.txt", text));
    // Stays 0 when no "FILE" line carries a usable number; "GONE" records count like the others.
    int32_t highest = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        size_t p = line.find_first_not_of(" \t");
        // The blank after the word is required, so a longer word that begins with "FILE" does not
        // match.
        if (p != std::string::npos && line.compare(p, 4, "FILE") == 0 && p + 4 < line.size()
            && (line[p + 4] == ' ' || line[p + 4] == '\t')) {
            // For "FILE 72 300 10 13" the first call takes 72 and leaves this pointer before "
            // 300", where the second one reads the build. Text that is no number reads as 0 and
            // cannot raise the result.
            char* after = nullptr;
            std::strtol(line.c_str() + p + 4, &after, 10); // flags
            long build = std::strtol(after, nullptr, 10);
            if (build > highest && build <= INT32_MAX)
                highest = static_cast<int32_t>(build);
        }
        start = end + 1;
    }
    out = highest;
    return err_no_error;
}
