#include "core/installer/server_list.h"

#include "core/debug/debug_log.h"
#include "core/files/file_header.h"
#include "core/files/kmap.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_read_util.h"
#include "core/types/command_line_options.h"

#include <charconv>

namespace {

// "--server_clone" exists to load-test downloads across many mirrors; this many copies is far beyond any real
// use and keeps a mistyped value from exhausting memory.
constexpr int32_t max_server_clones = 1000;

server_entry server_from_option(const std::string& value)
{
    server_entry entry;
    // The host ends at the first slash after the user information a mirror's address may carry, so that a slash
    // of its password ("ann:sl/ash@mirror:80/m/") stays in the host, as the address reading takes it.
    size_t begin = 0;
    size_t at = 0;
    const size_t slash
        = value.find('/', UTL_http_find_userinfo(value, UTL_http_address_kind::service, begin, at) ? at + 1 : 0);
    if (slash == std::string::npos) {
        // No folder given: the server's root, so that base + manifest still forms a path on that host.
        entry.host = value;
        entry.path.assign(1, '/'); // not = "/": g++ 12 gives a false -Wrestrict warning there
    } else {
        entry.host = value.substr(0, slash);
        entry.path = value.substr(slash);
    }
    entry.label = value;
    return entry;
}

void apply_options(server_list& list)
{
    const command_line_options& options = get_command_line_options();
    if (options.has_option("--install_name")) {
        const std::string name = options.get_value("--install_name");
        list.final = name;
        list.beta = name;
        list.full = name;
        list.manifest = name + "/directory.txt.zip";
    }
    if (options.has_option("--server")) {
        list.servers.clear();
        list.servers.push_back(server_from_option(options.get_value("--server")));
    }
    if (options.has_option("--add_server"))
        list.servers.push_back(server_from_option(options.get_value("--add_server")));
    if (options.has_option("--server_clone")) {
        const std::string text = options.get_value("--server_clone");
        int32_t count = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
        if (ec != std::errc() || end != text.data() + text.size()) {
            debug_log_printf(2, "INS", "Ignoring --server_clone=%s: not a whole number", text.c_str());
            count = 0;
        } else if (count > max_server_clones) {
            debug_log_printf(2, "INS", "--server_clone=%d limited to %d copies", count, max_server_clones);
            count = max_server_clones;
        }
        if (count > 0 && !list.servers.empty()) {
            const server_entry first = list.servers.front();
            list.servers.insert(list.servers.end(), static_cast<size_t>(count), first);
        }
    }
}

} // namespace

const server_entry* server_list::server_at(int32_t index) const
{
    if (index < 0 || static_cast<size_t>(index) >= servers.size())
        return nullptr;
    return &servers[static_cast<size_t>(index)];
}

const branch_entry* server_list::find_branch(const std::string& key, int32_t* count) const
{
    const branch_entry* found = nullptr;
    int32_t n = 0;
    for (const branch_entry& branch : branches) {
        if (branch.key == key) {
            found = &branch;
            ++n;
        }
    }
    if (count)
        *count = n;
    return found;
}

server_list& get_server_list()
{
    static server_list list;
    return list;
}

std::string server_base_url(const server_entry& server) { return "http://" + server.host + server.path; }

int32_t parse_server_list(const std::string& path, server_list& list, std::string* error_text)
{
    if (error_text)
        error_text->clear();
    list.header_version = 0;
    list.servers.clear();
    // Branches come only from the file just read: the list is fetched again each time the manifest step runs,
    // and old entries would read as duplicates to "--branch".
    list.branches.clear();

    kmap_class file;
    if (!file.open(path)) {
        if (error_text)
            *error_text = path + ": the file cannot be opened";
        return ins_read_cannot_open;
    }
    static const int32_t versions[] = { 1100, 0 };
    list.header_version = file.check_file(file_header_text, versions, "SERVERS", nullptr);
    if (list.header_version == 0) {
        if (error_text)
            *error_text = path + ": the header is not that of a server list this installer reads";
        return ins_read_header_rejected;
    }

    // A number that does not read cleanly counts as far as it reads and is logged: refusing the whole list for
    // it would stop every install, and the build it names is still checked against the manifest.
    ins_number_notes notes;
    auto read_int = [&](int32_t& out) {
        out = ins_read_int(file, notes);
        file.get_rest_of_line(nullptr);
    };

    while (file.has_more()) {
        if (file.match_token("BETA", false)) {
            file.get_rest_of_line(&list.beta);
        } else if (file.match_token("FINAL", false)) {
            file.get_rest_of_line(&list.final);
        } else if (file.match_token("FULL", false)) {
            file.get_rest_of_line(&list.full);
        } else if (file.match_token("BETA_INSTALLER_WIN", true)) {
            file.get_word(&list.beta_installer_win.word);
            file.get_rest_of_line(&list.beta_installer_win.rest);
        } else if (file.match_token("FINAL_INSTALLER_WIN", true)) {
            file.get_word(&list.final_installer_win.word);
            file.get_rest_of_line(&list.final_installer_win.rest);
        } else if (file.match_token("BETA_VERSION", true)) {
            read_int(list.beta_version);
        } else if (file.match_token("FINAL_VERSION", true)) {
            read_int(list.final_version);
        } else if (file.match_token("SCENERY_BETA_VERSION", true)) {
            read_int(list.scenery_beta_version);
        } else if (file.match_token("SCENERY_FINAL_VERSION", true)) {
            read_int(list.scenery_final_version);
        } else if (file.match_token("ENDOFLIST", true)) {
            break;
        } else if (file.match_token("SERVER", true)) {
            server_entry entry;
            file.get_rest_of_line(&entry.host);
            file.get_rest_of_line(&entry.path);
            file.get_rest_of_line(&entry.label);
            list.servers.push_back(std::move(entry));
        } else if (file.match_token("MANIFEST", false)) {
            file.get_rest_of_line(&list.manifest);
        } else if (file.match_token("BRANCH", false)) {
            branch_entry branch;
            file.get_rest_of_line(&branch.key);
            list.branches.push_back(std::move(branch));
        } else if (file.match_token("BRANCH_BUILD_NUMBER", false)) {
            if (list.branches.empty())
                break;
            read_int(list.branches.back().build_number);
        } else if (file.match_token("BRANCH_NAME", false)) {
            if (list.branches.empty())
                break;
            file.get_rest_of_line(&list.branches.back().name);
        } else if (file.match_token("BRANCH_PATH", false)) {
            if (list.branches.empty())
                break;
            file.get_rest_of_line(&list.branches.back().path);
        } else {
            file.get_rest_of_line(nullptr);
        }
    }
    ins_log_number_notes(file, notes, "Server list");

    // A list without mirrors is complete: downloads from the content network need none, and the mirror
    // pipeline refuses to start without one.
    apply_options(list);
    return ins_read_ok;
}
