// corvida-network-diag: the network diagnostics run without a window. It checks the program's servers the way
// the settings popup's diagnostics do and writes the same report, then prints where the report is.

#include "app/Installer-f/network_diag.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/files/paths.h"
#include "core/http/UTL_http.h"
#include "core/http/http_settings.h"
#include "core/types/command_line_options.h"
#include "core/types/product_info.h"
#include "platform/process_args.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

constexpr const char* usage_text
    = "corvida-network-diag: checks the connection to the Corvida servers and writes a report.\n"
      "\n"
      "  --report=PATH            where the report goes (\"Corvida Network Diagnostics.txt\" on the desktop\n"
      "                           unless given)\n"
      "  --proxy=PROXY            the proxy to check through, as the installer's proxy setting takes it\n"
      "  --staging                the staging lookup server\n"
      "  --lookup_server=URL, --staging_server=URL, --signing_server=URL, --identity_server=URL\n"
      "                           the services' addresses\n"
      "  --ca_bundle=FILE         certificate authorities to trust for HTTPS\n"
      "  --log_folder=PATH        where the program's log goes (no log unless given)\n";

// One frame of the installer's loop.
constexpr auto frame = std::chrono::milliseconds(16);

// Writes to stderr, which keeps stdout for the progress lines, and returns 1 so that a caller can
// return its result directly.
int fail(const std::string& what)
{
    std::fprintf(stderr, "corvida-network-diag: %s\n", what.c_str());
    return 1;
}

// Returns 0 once the checks have run to their end, whatever they found; 1 means that the service
// options could not be applied or the report could not be opened.
int run(const command_line_options& options)
{
    if (options.has_option("--help") || options.has_option("-h")) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (const err_code_t e = UTL_http_apply_service_options(options); e.failed())
        return fail(error_to_string(e));
    if (options.has_option("--log_folder"))
        debug_log_init(options.get_value("--log_folder") + "/");
    UTL_http_init();
    if (options.has_option("--proxy"))
        UTL_http_set_proxy(options.get_value("--proxy"));

    // An absent or empty --report falls back to the desktop. The file name is appended with no
    // separator, so the folder has to arrive with its own at the end.
    std::string report_path = options.get_value("--report");
    if (report_path.empty()) {
        get_special_folder(special_folder_desktop, report_path);
        report_path += "Corvida Network Diagnostics.txt";
    }
    // Mode "w" empties an earlier report of that name. Opening the file before the checks makes a
    // bad path fail at once, not after they have run.
    FILE* report = std::fopen(report_path.c_str(), "w");
    if (!report)
        return fail("cannot open " + report_path + " for writing");

    {
        // The enclosing block destroys diag before the fclose below, since diag was given the
        // report's FILE to work with.
        network_diag diag(report);
        uint32_t shown_step = 0;
        while (diag.poll()) {
            // The loop comes round about every 16 ms, so a status line is printed only when the
            // step number changes from the last one seen, starting from 0.
            if (diag.step() != shown_step) {
                shown_step = diag.step();
                const std::string status = diag.status_text();
                if (!status.empty())
                    std::printf("%s\n", status.c_str());
                // Redirected output is usually buffered in full, so without this flush the
                // progress would show up late.
                std::fflush(stdout);
            }
            std::this_thread::sleep_for(frame);
        }
    }
    std::fclose(report);
    std::printf("Diagnostic report has been saved to:\n%s\n", report_path.c_str());
    debug_log_flush_all();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    get_product_info();
    command_line_options& options = get_command_line_options();
    options.parse_only(platform_command_line_text(argc, argv));
    const int status = run(options);
    std::fflush(stdout);
    return status;
}
