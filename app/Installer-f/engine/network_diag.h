#pragma once
// network_diag: the network diagnostics run. A fixed sequence of checks against the program's servers (the
// download-authorisation server's root page over HTTPS, the server list over HTTP, a mirror's manifest, ping
// and traceroute to the authorisation server and to the mirror, and, when a proxy is set, the requests again
// without it), each written into one plain-text report with libcurl's verbose trace of every request and the
// console output of every command.
//
// A step machine driven by polling: its owner (the diagnostics window, or corvida-network-diag) creates it with
// the report stream, which the owner opens and closes, and calls poll() once per frame until it returns false,
// then destroys it. Main thread only: the constructor, poll, status_text, progress and the destructor. Requests
// run on the HTTP client's downloader thread and commands on a thread of their own; the run writes the report
// only while neither of them does. Process-wide records it changes: the installer's server list (a fresh list
// replaces it, as the installer's own fetch would).

#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class UTL_http_get_file;

// What a run may be told besides its report. The defaults are the real run's; tests shorten the commands or
// point them at stand-in programs, which still start through the same path.
struct network_diag_options {
    // Program and leading arguments; the host is appended as one argument of its own.
    std::vector<std::string> ping_command { "ping", "-c", "3", "-W", "3" };
    std::vector<std::string> traceroute_command { "traceroute", "-n", "-m", "15" };
    // Where the server list is downloaded to; empty: the temporary folder, where the installer's own fetch puts
    // it. Ends with '/' when given.
    std::string download_folder;
    // A command still running after this long is killed, so that destroying a run never hangs for ever on one.
    uint32_t command_time_limit_ms = 5 * 60 * 1000;
};

class network_diag {
public:
    struct command_result {
        std::string output; // the command's standard output and error, as it printed them
        bool ran = false; // it could be started and its end was collected
    };

    // Sets everything empty, reads the proxy setting and writes the report header. The report is not owned; a
    // null report goes to the standard error stream.
    explicit network_diag(FILE* report, network_diag_options options = {});
    // Cancels a running request and waits for the downloader to let go of it; waits for a running command (at
    // most its time limit). Does not close the report.
    virtual ~network_diag();
    network_diag(const network_diag&) = delete;
    network_diag& operator=(const network_diag&) = delete;

    // Advances the run by at most one step; never waits. True while running, false once finished.
    bool poll();

    // The translated one-line status of the current step for the window, with a 6-character animation of dots
    // and blanks while a command runs.
    std::string status_text() const;

    // Steps started divided by 16, or by 32 when a proxy is set.
    float progress() const;

    uint32_t step() const { return m_step; }
    bool proxy_set() const { return m_proxy_set; }
    const std::string& mirror_host() const { return m_mirror_host; }

    // Starts the command (program and arguments, never through a shell) on a new thread and returns at once.
    // The text written when it cannot start is "Cannot run command: " followed by the arguments joined by blanks.
    static std::future<command_result> run_command_async(std::vector<std::string> command, uint32_t time_limit_ms = 0);

    // The animation status_text appends while a command has run for elapsed_ns: (seconds modulo 6) dots, then
    // blanks up to 6 characters.
    static std::string command_animation(int64_t elapsed_ns);

    // The separator between sections: a line feed, 80 hyphens and a line feed.
    static const std::string& separator();

private:
    void write_text(std::string_view text);
    void write_section(std::string_view title);
    void start_step();
    void start_request(const std::string& url, const std::string& dest_path);
    void start_command(const std::vector<std::string>& program, const std::string& host);
    void finish_request_block();
    std::string server_list_path() const;

    std::unique_ptr<UTL_http_get_file> m_request; // null when the step started none
    std::future<command_result> m_command; // not valid when no command is pending
    FILE* m_report = nullptr; // not owned
    int32_t m_steps_started = 0;
    int64_t m_command_start_ns = 0; // steady clock
    uint32_t m_step = 0; // 0 before the first step, 1..15 while running, 16 when finished
    bool m_proxy_set = false;
    bool m_no_proxy = false; // set once the run passes step 7 with a proxy
    std::string m_mirror_host;
    // The installer's mirror (ins_server_index) as it was when the run started: the checks of one run look at
    // one server, whatever a screen chooses meanwhile.
    int32_t m_server_index = 0;
    network_diag_options m_options;
};

// Whether text may be handed to ping or traceroute as the host: a host name of letters, digits, '-' and '.'
// (labels of 1 to 63 characters, not beginning or ending with '-', at most 253 in all), or an IPv4 or IPv6
// literal without brackets. Anything else (an option-like "-c", blanks, shell characters, an empty text) is
// refused.
bool network_diag_host_is_acceptable(std::string_view text);

// The host of an address or of a server list's "host[:port]" entry: the scheme, the user information (read as a
// service's, UTL_http_find_userinfo), path and port stripped, and the brackets of an IPv6 literal removed
// ("https://[::1]:8443/x" gives "::1", "https://ann:a:b#c@127.0.0.1:1" gives "127.0.0.1").
std::string network_diag_host_of(std::string_view address);

// The report's file, written under a temporary name beside its place (its owner's alone, 0600, from its
// creation on) and renamed into place by finish: whatever stood at the place, a symbolic link included, is
// replaced, never followed or written through. A report never finished leaves the place as it was.
class network_diag_report_file {
public:
    network_diag_report_file();
    ~network_diag_report_file(); // an unfinished report's temporary file is removed
    network_diag_report_file(const network_diag_report_file&) = delete;
    network_diag_report_file& operator=(const network_diag_report_file&) = delete;

    // 0, or the errno value when the temporary file cannot be made (a folder that is missing or not writable).
    int open(const std::string& path);
    // The stream to write the report into; null when not open (or finished).
    FILE* stream() const { return m_stream; }
    // Closes the stream and puts the file in place; 0, or the errno value (then the place is as it was).
    int finish();

private:
    std::unique_ptr<struct network_diag_report_file_state> m_state;
    FILE* m_stream = nullptr;
};
