#include "app/Installer-f/engine/network_diag.h"

#include "core/debug/err_text.h"
#include "core/files/paths.h"
#include "core/http/UTL_http.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_state.h"
#include "core/installer/server_list.h"
#include "core/types/command_line_options.h"
#include "core/types/output_filter.h"
#include "core/types/product_info.h"
#include "core/types/translate.h"
#include "platform/file_system.h"
#include "platform/process_capture.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>

namespace {

constexpr uint32_t last_step = 15;
constexpr uint32_t finished_step = 16;
constexpr const char* list_empty_text = "Server list is empty due to earlier errors, skipping";

// The build machine's clock, as the report names the build.
constexpr const char* compiled_on = "Compiled on " __DATE__ " " __TIME__ " for ";
constexpr const char* built_for = "Linux";

int64_t steady_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string local_time_text()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    char text[64] = {};
    if (!localtime_r(&now, &local) || !asctime_r(&local, text))
        return "(unknown time)\n";
    return text; // asctime's form ends with its own line feed
}

std::string joined(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty())
            out += ' ';
        out += w;
    }
    return out;
}

// A refused host name is written into the report, but it came from outside: control characters must not
// make the report lie about its own lines.
std::string printable(std::string_view text)
{
    std::string out;
    for (char c : text)
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_ipv4_literal(std::string_view text)
{
    int parts = 0;
    size_t pos = 0;
    while (true) {
        const size_t dot = text.find('.', pos);
        const std::string_view part
            = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (part.empty() || part.size() > 3)
            return false;
        int value = 0;
        for (char c : part) {
            if (!is_digit(c))
                return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255)
            return false;
        ++parts;
        if (dot == std::string_view::npos)
            break;
        pos = dot + 1;
    }
    return parts == 4;
}

// Groups of 1 to 4 hex digits separated by ':', one "::" at most, an IPv4 literal allowed as the last part;
// no zone index and no brackets.
bool is_ipv6_literal(std::string_view text)
{
    if (text.size() < 2 || text.size() > 45)
        return false;
    const size_t gap = text.find("::");
    if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos)
        return false;
    int groups = 0;
    auto parse_side = [&groups](std::string_view side, bool may_end_in_ipv4) {
        if (side.empty())
            return true;
        size_t pos = 0;
        while (true) {
            const size_t colon = side.find(':', pos);
            const std::string_view group
                = side.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
            if (colon == std::string_view::npos && may_end_in_ipv4 && group.find('.') != std::string_view::npos) {
                groups += 2;
                return is_ipv4_literal(group);
            }
            if (group.empty() || group.size() > 4)
                return false;
            for (char c : group)
                if (!is_hex_digit(c))
                    return false;
            ++groups;
            if (colon == std::string_view::npos)
                return true;
            pos = colon + 1;
        }
    };
    if (gap == std::string_view::npos)
        return parse_side(text, true) && groups == 8;
    return parse_side(text.substr(0, gap), false) && parse_side(text.substr(gap + 2), true) && groups <= 7;
}

bool is_host_name(std::string_view text)
{
    if (!text.empty() && text.back() == '.')
        text.remove_suffix(1); // the root's dot
    if (text.empty() || text.size() > 253)
        return false;
    bool only_digits_and_dots = true;
    size_t pos = 0;
    while (true) {
        const size_t dot = text.find('.', pos);
        const std::string_view label
            = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label) {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!letter && !is_digit(c) && c != '-')
                return false;
            if (!is_digit(c))
                only_digits_and_dots = false;
        }
        if (dot == std::string_view::npos)
            break;
        pos = dot + 1;
    }
    // "10.1" is no name: the tools would read it as a shortened address.
    return !only_digits_and_dots;
}

} // namespace

bool network_diag_host_is_acceptable(std::string_view text)
{
    return is_ipv4_literal(text) || is_ipv6_literal(text) || is_host_name(text);
}

std::string network_diag_host_of(std::string_view address)
{
    return UTL_http_address_host(address, UTL_http_address_kind::service);
}

const std::string& network_diag::separator()
{
    static const std::string text = "\n" + std::string(80, '-') + "\n";
    return text;
}

network_diag::network_diag(FILE* report, network_diag_options options)
    : m_report(report ? report : stderr)
    , m_server_index(ins_server_index)
    , m_options(std::move(options))
{
    const std::string proxy = UTL_http_get_proxy();
    std::string header = "Network diagnostics log for " + get_product_info()->installer_version_string(0) + "\n";
    header += std::string(compiled_on) + built_for + "\n";
    header += "Started on " + local_time_text() + "\n";
    header += separator() + "Running network checks";
    if (!proxy.empty()) {
        // The report is sent to support staff: the proxy's user name and password stay out of it.
        header += " (proxy server: " + UTL_http_proxy_for_display(proxy) + ")";
        m_proxy_set = true;
    }
    header += separator() + "\n";
    write_text(header);
}

network_diag::~network_diag()
{
    // The request's destructor cancels it and waits for the downloader thread; the future of std::async waits
    // for its command, which its time limit bounds.
    m_request.reset();
}

float network_diag::progress() const { return static_cast<float>(m_steps_started) / (m_proxy_set ? 32.0f : 16.0f); }

std::string network_diag::command_animation(int64_t elapsed_ns)
{
    const int64_t seconds = elapsed_ns > 0 ? elapsed_ns / 1000000000 : 0;
    const size_t dots = static_cast<size_t>(seconds % 6);
    return std::string(dots, '.') + std::string(6 - dots, ' ');
}

std::string network_diag::status_text() const
{
    std::string animation;
    if (m_command.valid() && m_command.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        animation = command_animation(steady_now_ns() - m_command_start_ns);
    switch (m_step) {
    case 1:
    case 9:
        return translate_string("Connecting to Corvida auth server");
    case 2:
    case 10:
        return translate_string("Getting server list");
    case 3:
    case 11:
        return translate_string("Downloading from a random server");
    case 6:
    case 14:
        return translate_string("Running ping command") + animation;
    case 7:
    case 15:
        return translate_string("Running traceroute command") + animation;
    default:
        return {};
    }
}

bool network_diag::poll()
{
    // Finished for good: a late poll must not repeat the closing lines.
    if (m_step == finished_step)
        return false;
    if (m_request && !m_request->is_done())
        return true;
    if (m_command.valid()) {
        if (m_command.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return true;
        const command_result result = m_command.get();
        write_text(
            (result.output.empty() && !result.ran ? std::string("The command has failed") : result.output) + "\n");
    }
    if (m_request)
        finish_request_block();

    const uint32_t left = m_step;
    ++m_step;
    if (left == 7 && m_proxy_set)
        m_no_proxy = true;
    if (left == last_step) {
        write_text("\n" + separator() + "Network diagnostics complete\n");
        m_request.reset();
        return false;
    }
    start_step();
    return true;
}

std::future<network_diag::command_result> network_diag::run_command_async(
    std::vector<std::string> command, uint32_t time_limit_ms)
{
    return std::async(std::launch::async, [command = std::move(command), time_limit_ms] {
        platform_capture_limits limits;
        limits.time_limit_ms = time_limit_ms;
        platform_captured_run run = platform_run_and_capture(command, limits);
        command_result result;
        if (!run.started()) {
            result.output = "Cannot run command: " + joined(command);
            return result;
        }
        result.output = std::move(run.output);
        if (run.timed_out)
            result.output += "\nThe command did not finish within " + std::to_string(time_limit_ms / 1000)
                + " seconds and was stopped";
        result.ran = run.ended;
        return result;
    });
}

void network_diag::write_text(std::string_view text)
{
    // The report goes to support staff, and much of it was not made here (addresses from the command line and
    // the settings, server replies, command output): it passes the program's output filter as the log does.
    std::string filtered;
    const std::string_view shown = UTL_filter_output(text, filtered) ? std::string_view(filtered) : text;
    // The verbose trace reaches the same stream through libcurl's own writes: flush around ours so that the
    // two never interleave inside the stream's buffer.
    std::fflush(m_report);
    std::fwrite(shown.data(), 1, shown.size(), m_report);
    std::fflush(m_report);
}

void network_diag::write_section(std::string_view title)
{
    write_text(separator() + "[" + std::to_string(m_step) + "] " + std::string(title) + separator());
}

std::string network_diag::server_list_path() const
{
    std::string folder = m_options.download_folder;
    if (folder.empty())
        get_special_folder(special_folder_temp, folder);
    // Without a private temporary folder the list is fetched for the report only, never into the working folder.
    return folder.empty() ? std::string() : folder + "server_list_12.txt";
}

void network_diag::start_request(const std::string& url, const std::string& dest_path)
{
    UTL_http_options options;
    options.flags = http_flag_verbose | http_flag_forbid_reuse | (m_no_proxy ? http_flag_no_proxy : 0);
    options.verbose_stream = m_report;
    m_request = std::make_unique<UTL_http_get_file>(url, dest_path, false, nullptr, &options);
}

void network_diag::start_command(const std::vector<std::string>& program, const std::string& host)
{
    // The host comes from settings and from the lookup server's file; only a plain name or address may reach
    // the command, as one argument of its own, so it can neither pass options nor run anything else.
    if (!network_diag_host_is_acceptable(host)) {
        write_text("Refused host name \"" + printable(host) + "\": not a host name or IP address, command not run");
        return;
    }
    std::vector<std::string> command = program;
    command.push_back(host);
    m_command = run_command_async(std::move(command), m_options.command_time_limit_ms);
    m_command_start_ns = steady_now_ns();
}

void network_diag::start_step()
{
    ++m_steps_started;
    m_request.reset();
    const bool repeat = m_step >= 9 && m_step <= 13;
    if (repeat && !m_proxy_set)
        return;

    switch (m_step) {
    case 1:
    case 9:
        write_section("Contacting Corvida server");
        start_request(UTL_http_get_service_settings().signing_server + "/", "");
        break;
    case 2:
    case 10: {
        write_section("Fetching server list");
        const bool staging = get_command_line_options().has_option("--staging");
        start_request(UTL_http_lookup_base(staging) + "/_lookup_12_/server_list_12.txt", server_list_path());
        break;
    }
    case 3:
    case 11: {
        write_section("Fetching from a CDN");
        const server_list& list = get_server_list();
        const server_entry* server = list.server_at(m_server_index);
        if (list.servers.empty() || !server) {
            write_text(list_empty_text);
            break;
        }
        const std::string address = "http://" + server->host + server->path + list.final + "/directory.txt.zip";
        write_text("Fetching " + address);
        start_request(address, "");
        break;
    }
    case 6:
        write_section("Running ping command");
        start_command(m_options.ping_command, network_diag_host_of(UTL_http_get_service_settings().signing_server));
        break;
    case 7:
        write_section("Running traceroute command");
        start_command(
            m_options.traceroute_command, network_diag_host_of(UTL_http_get_service_settings().signing_server));
        break;
    case 8:
        write_section("Re-running the checks without proxy");
        if (!m_proxy_set)
            write_text("Proxy not set, skipping no-proxy checks");
        break;
    case 14:
    case 15:
        write_section(m_step == 14 ? "Running ping command" : "Running traceroute command");
        if (m_mirror_host.empty())
            write_text(list_empty_text);
        else
            start_command(m_step == 14 ? m_options.ping_command : m_options.traceroute_command,
                network_diag_host_of(m_mirror_host));
        break;
    default:
        break; // 4, 5, 12 and 13 check nothing
    }
}

void network_diag::finish_request_block()
{
    const UTL_http_get_file& r = *m_request;
    std::string block = "URL: " + r.get_url() + ", IP: " + r.get_remote_ip() + "\n";
    if (!r.succeeded()) {
        block += "Server response:\n" + r.get_body_text() + "\n";
        block += "Error response:\n" + error_to_string(r.get_error()) + "\n";
        write_text(block);
        return;
    }
    block += "Request succeeded\n";
    write_text(block);
    if (m_step != 2 && m_step != 10)
        return;

    // Parsed into a record of its own first: a file that cannot be read must not wipe the list the installer
    // read before, which the mirror checks still use.
    server_list fresh;
    const std::string path = r.get_dest_path();
    if (parse_server_list(path, fresh) != ins_read_ok) {
        std::string dump = "Cannot parse server list file! Server file contents:\n";
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            dump += "Couldn't open " + path + "\n";
        } else {
            std::string line;
            while (std::getline(file, line))
                dump += line + "\n";
        }
        dump += "Error response:\n" + error_to_string(r.get_error()) + "\n";
        write_text(dump);
        return;
    }
    server_list& installed = get_server_list();
    installed = std::move(fresh);
    if (m_mirror_host.empty() && !installed.servers.empty()) {
        if (const server_entry* server = installed.server_at(m_server_index))
            m_mirror_host = server->host;
    }
}

struct network_diag_report_file_state {
    platform_replacing_file file;
};

network_diag_report_file::network_diag_report_file()
    : m_state(std::make_unique<network_diag_report_file_state>())
{
}

network_diag_report_file::~network_diag_report_file()
{
    if (m_stream)
        std::fclose(m_stream);
}

int network_diag_report_file::open(const std::string& path)
{
    if (m_stream) {
        std::fclose(m_stream);
        m_stream = nullptr;
    }
    platform_replacing_file& file = m_state->file;
    file.set_private();
    if (const int e = file.open(path, platform_links::no_follow); e != 0)
        return e;
    // The stream writes the new file by name; the commit reopens it to flush it and renames it. Close-on-exec
    // ("e"): the run's ping and traceroute must not be able to write into the report around the output filter.
    file.close_descriptor();
    m_stream = std::fopen(file.temporary_path().c_str(), "we");
    if (!m_stream) {
        const int e = errno != 0 ? errno : EIO;
        file.abandon();
        return e;
    }
    return 0;
}

int network_diag_report_file::finish()
{
    if (!m_stream)
        return EBADF;
    const bool written = std::fclose(m_stream) == 0;
    m_stream = nullptr;
    if (!written) {
        m_state->file.abandon();
        return EIO;
    }
    return m_state->file.commit();
}
