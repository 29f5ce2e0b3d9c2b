/*
 * Lists folders under a filter and copies or deletes whole trees. A listing takes raw entries from
 * platform_list_dir, asks FILE_classify_path for a verdict and a kind on each, then sorts names
 * and kinds together. A copy first compares the resolved source and target, and only then lets
 * copy_tree recurse. Deletion works from the bottom up, with FILE_delete_dir_contents and
 * FILE_delete_dir_recursive calling each other. Paths stay in program form and go through
 * FILE_native_path for the direct platform calls.
 */
#include "core/files/dir_tree.h"

#include "core/debug/alert.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"
#include "core/types/str_utils.h"
#include "platform/file_system.h"

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <string_view>

namespace {

// Only A to Z change, whatever the locale, so the order is the same on every machine.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Names order by bytes with ASCII upper case folded to lower, each byte taken as signed (so bytes of 0x80 and
// above come before every ASCII byte), the shorter first on a common prefix. Two names that fold alike can
// both exist on Linux; they are ordered by their raw bytes so the order never depends on the kernel's.
bool name_less(const std::string& a, const std::string& b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const auto x = static_cast<signed char>(fold(a[i]));
        const auto y = static_cast<signed char>(fold(b[i]));
        if (x != y)
            return x < y;
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    // Reached when both names fold alike: "Readme" comes before "readme" because 'R' is 82 and 'r'
    // is 114.
    return a < b;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && str_equal_nocase(text.substr(0, prefix.size()), prefix);
}

struct extension_kind {
    const char* extension;
    int32_t kind;
};

// Each entry is four characters with its dot, because the lookup compares exactly the last four of
// a name; an extension of another length would never match here. Letter case in the table does not
// matter.
constexpr extension_kind four_letter_kinds[] = {
    { ".ACF", file_kind_acf },
    { ".AFL", file_kind_afl },
    { ".WPN", file_kind_wpn },
    { ".OBJ", file_kind_obj },
    { ".WAV", file_kind_wav },
    { ".CSL", file_kind_csl },
    { ".SIT", file_kind_sit },
    { ".REP", file_kind_rep },
    { ".TXT", file_kind_txt },
    { ".FMS", file_kind_fms },
    { ".FML", file_kind_fml },
    { ".FLP", file_kind_flp },
    { ".FDR", file_kind_fdr },
    { ".BMP", file_kind_image },
    { ".PNG", file_kind_image },
    { ".PSS", file_kind_pss },
    { ".IXN", file_kind_ixn },
    { ".JOY", file_kind_joy },
    { ".PRF", file_kind_prf },
};

// Five characters with the dot. The dot is part of the compared text, so the lookup needs no
// separate test for it.
constexpr extension_kind five_letter_kinds[] = {
    { ".KEYS", file_kind_keys },
    { ".inst", file_kind_inst },
    { ".json", file_kind_json },
};

std::string with_slash(std::string path)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

void sort_entries(std::vector<platform_dir_entry>& entries)
{
    // A fixed order makes a walk that stops at a failure stop at the same entry each time,
    // whatever order the file system returns.
    std::sort(entries.begin(), entries.end(),
        [](const platform_dir_entry& a, const platform_dir_entry& b) { return name_less(a.name, b.name); });
}

// The real form of a path that may not exist yet: its nearest existing ancestor resolved, the rest appended.
std::string resolve_for_comparison(const std::string& native)
{
    std::string head = native;
    while (!head.empty() && head.back() == '/')
        head.pop_back();
    std::string tail;
    // Each round moves the last name from head to tail until head resolves. For "/data/new/sub"
    // where only "/data" exists, tail grows to "sub", then "new/sub". If "/data" is a link to
    // "/mnt/d", the result is "/mnt/d/new/sub".
    while (true) {
        std::string real = platform_real_path(head.empty() ? std::string(".") : head);
        // A resolved root already ends in a slash, so the tail follows it directly.
        if (!real.empty())
            return tail.empty() ? real : (real == "/" ? real + tail : real + "/" + tail);
        const auto slash = head.find_last_of('/');
        // No slash is left, so this is a relative path whose first name does not exist; it is
        // placed under the working directory.
        if (slash == std::string::npos) {
            real = platform_real_path(".");
            const std::string rest = tail.empty() ? head : head + "/" + tail;
            return real + "/" + rest;
        }
        const std::string last = head.substr(slash + 1);
        tail = tail.empty() ? last : last + "/" + tail;
        head = head.substr(0, slash);
        // The slash just cut was the leading one, so only the root remains above the tail.
        if (head.empty())
            return "/" + tail;
    }
}

// Both paths must end in '/', as entry names are appended directly. The target folder is made
// before the source is listed, so empty folders are copied too.
err_code_t copy_tree(const std::string& source, const std::string& target)
{
    (void)FILE_create_dir(target); // an existing folder is fine; a real failure shows at the first copy
    std::vector<platform_dir_entry> entries;
    (void)platform_list_dir(FILE_native_path(source), entries); // unreadable lists as empty
    sort_entries(entries);
    for (const platform_dir_entry& entry : entries) {
        const std::string from = source + entry.name;
        const std::string to = target + entry.name;
        // Links are tested first because a link to a folder is also marked as a folder. Recursing
        // into it would copy files from outside the tree, and a link to a parent folder would
        // never end.
        if (entry.is_link) {
            if (const int e = platform_copy_link(FILE_native_path(from), FILE_native_path(to)); e != 0)
                return err_from_errno(e, to);
        } else if (entry.is_dir) {
            TRY_ERR(copy_tree(from + "/", to + "/"));
        } else {
            TRY_ERR(FILE_copy_file(from, to));
        }
    }
    return err_no_error;
}

} // namespace

int32_t FILE_classify_path(const std::string& folder, const std::string& name, int32_t filter, int32_t& kind)
{
    if (name.empty() || name == "." || name == "..")
        return 0;
    // The order of these tests is the rule: list_all keeps ".git", the dot test then drops it for
    // every other filter. Both list filters return before the extension lookup, which is why their
    // kinds stay folder or file.
    if (filter == list_all)
        return 1;
    if (name[0] == '.')
        return 0;
    if (filter == list_visible)
        return 1;
    // Under these filters one marker entry empties the whole listing: a folder "earth nav data",
    // or a file "library.txt" unless folder is the empty path. Other filters, such as 17 or 27,
    // treat both names like any other.
    if ((filter >= 3 && filter <= 14) || filter == 25 || filter == 26) {
        if ((kind == file_kind_folder && str_equal_nocase(name, "earth nav data"))
            || (kind != file_kind_folder && !folder.empty() && str_equal_nocase(name, "library.txt")))
            return 2;
    }
    bool matched = false;
    // "ship.acf" has its dot four from the end and becomes kind 3. In "ab.json" that position
    // holds 'j', so the name goes on to the five-character table and becomes 27.
    if (name.size() >= 4 && name[name.size() - 4] == '.') {
        const std::string_view extension = std::string_view(name).substr(name.size() - 4);
        for (const extension_kind& candidate : four_letter_kinds) {
            if (str_equal_nocase(extension, candidate.extension)) {
                kind = candidate.kind;
                matched = true;
                break;
            }
        }
    }
    if (!matched && name.size() >= 5) {
        const std::string_view extension = std::string_view(name).substr(name.size() - 5);
        for (const extension_kind& candidate : five_letter_kinds) {
            if (str_equal_nocase(extension, candidate.extension)) {
                kind = candidate.kind;
                break;
            }
        }
    }
    // A folder named like "x.obj" has taken the extension's kind by now and is judged as a file. A
    // file with an unknown extension still has kind 0, which no filter reaching this line equals,
    // so it is left out. The inst filter keeps acf files as well.
    if (kind != file_kind_folder)
        return (kind == filter || (filter == file_kind_inst && kind == file_kind_acf)) ? 1 : 0;
    // Both prefixes are 14 characters long, so names that merely begin with them are dropped too;
    // the other four must match in full.
    if (name.compare(0, 14, "Global Scenery") == 0 || name.compare(0, 14, "custom scenery") == 0
        || str_equal_nocase(name, "resources") || str_equal_nocase(name, "plugins")
        || str_equal_nocase(name, "liveries") || str_equal_nocase(name, "cockpit"))
        return 0;
    switch (filter) {
    case 3:
    case 8:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
    case file_kind_folder:
        return 1;
    case 4:
        // The test is on the path, not the name alone: "Airfoils/" with "old" gives
        // "Airfoils/old", so folders at any depth below it are kept.
        return starts_with_nocase(folder + name, "airfoils") ? 1 : 0;
    case 5:
        return starts_with_nocase(folder + name, "weapons") ? 1 : 0;
    // Filters such as obj, wav or txt list no plain folders at all.
    default:
        return 0;
    }
}

int32_t FILE_get_directory(
    const std::string& folder, int32_t filter, std::vector<std::string>& names, std::vector<int32_t>& kinds)
{
    // Cleared first, so each early return leaves both vectors empty.
    names.clear();
    kinds.clear();
    const std::string native = FILE_native_path(folder);
    if (native.size() > 3 && native.back() != '/' && native.back() != '\\') {
        VEZARI_alert("Working path does not appear to be a directory!",
            "This is not consistent with my labelling practices!",
            "I need to end all paths with the directory indicator!", folder, alert_fatal, __FILE__, __LINE__);
        return 0;
    }
    std::vector<platform_dir_entry> entries;
    if (platform_list_dir(native, entries) != 0)
        return 0;
    for (const platform_dir_entry& entry : entries) {
        int32_t kind = entry.is_dir ? file_kind_folder : file_kind_file;
        const int32_t verdict = FILE_classify_path(folder, entry.name, filter, kind);
        // Entries arrive in no fixed order, so names may already have been gathered when the
        // marker turns up; dropping them makes the result independent of its position.
        if (verdict == 2) {
            names.clear();
            kinds.clear();
            break;
        }
        if (verdict == 1) {
            names.push_back(entry.name);
            kinds.push_back(kind);
        }
    }
    // Sorting positions instead of names keeps the two vectors in step. Names {"b", "A"} with
    // kinds {1, 0} give the order {1, 0}, hence {"A", "b"} and {0, 1}.
    std::vector<size_t> order(names.size());
    std::iota(order.begin(), order.end(), size_t { 0 });
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return name_less(names[a], names[b]); });
    std::vector<std::string> sorted_names;
    std::vector<int32_t> sorted_kinds;
    sorted_names.reserve(order.size());
    sorted_kinds.reserve(order.size());
    for (size_t i : order) {
        // The move is possible because sorting is over and each position occurs once in order.
        sorted_names.push_back(std::move(names[i]));
        sorted_kinds.push_back(kinds[i]);
    }
    names = std::move(sorted_names);
    kinds = std::move(sorted_kinds);
    return static_cast<int32_t>(names.size());
}

err_code_t FILE_copy_dir_recursive(const std::string& source, const std::string& target)
{
    // Anything that is not a folder is handed to the file copy, whose result is returned.
    if (!FILE_is_dir(source))
        return FILE_copy_file(source, target);
    const std::string from = with_slash(source);
    const std::string to = with_slash(target);
    // Resolving links first catches a target that reaches the source under another name. The
    // target may not exist yet, so its existing part is what gets resolved.
    const std::string real_from = resolve_for_comparison(FILE_native_path(from));
    const std::string real_to = resolve_for_comparison(FILE_native_path(to));
    // A common prefix alone is not enough: with source "/a/b", target "/a/b/c" is refused, but
    // "/a/bc" passes because 'c' follows the prefix, not a slash. A root source needs its own
    // case, as its slash is already within the prefix.
    if (real_to == real_from
        || (real_to.size() > real_from.size() && real_to.compare(0, real_from.size(), real_from) == 0
            && (real_from == "/" || real_to[real_from.size()] == '/')))
        return err_from_errno(EINVAL, target);
    return copy_tree(from, to);
}

err_code_t FILE_delete_dir_contents(const std::string& folder)
{
    const std::string base = with_slash(folder);
    std::vector<platform_dir_entry> entries;
    (void)platform_list_dir(FILE_native_path(base), entries); // a missing folder lists as empty
    sort_entries(entries);
    for (const platform_dir_entry& entry : entries) {
        // A link to a folder counts as a folder too; without the is_link test the walk would empty
        // the folder it points at.
        if (entry.is_dir && !entry.is_link)
            TRY_ERR(FILE_delete_dir_recursive(base + entry.name + "/"));
        else
            TRY_ERR(FILE_delete(base + entry.name)); // a link goes as a link, whatever it points at
    }
    return err_no_error;
}

err_code_t FILE_delete_dir_recursive(const std::string& folder)
{
    const std::string base = with_slash(folder);
    // The folder goes last, once it is empty; a failure among its contents leaves it standing.
    TRY_ERR(FILE_delete_dir_contents(base));
    return FILE_delete(base);
}
