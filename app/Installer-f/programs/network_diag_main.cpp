// corvida-network-diag: the network diagnostics run without a window. It checks the program's servers the way
// the settings popup's diagnostics do and writes the same report, then prints where the report is.

#include "app/Installer-f/engine/network_diag.h"
#include "app/Installer-f/wiring/headless_wiring.h"
#include "core/debug/err_text.h"
#include "core/files/paths.h"
#include "core/http/UTL_http.h"
#include "core/http/argument_passwords.h"
#include "core/http/http_settings.h"
#include "core/types/command_line_options.h"
#include "core/types/output_filter.h"
#include "core/ui/app_startup.h"
#include "core/ui/ktim.h"
#include "core/ui/worker_threads.h"
#include "platform/process_args.h"
#include "platform/special_folders.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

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

int fail(const std::string& what)
{
    UTL_filtered_fprintf(stderr, "corvida-network-diag: %s\n", what.c_str());
    return 1;
}

int run(const command_line_options& options)
{
    if (const err_code_t e = UTL_http_apply_service_options(options); e.failed())
        return fail(error_to_string(e));
    if (options.has_option("--proxy"))
        UTL_http_set_proxy(options.get_value("--proxy"));

    // The server list is fetched where the installer's own fetch puts it: the user's private temporary folder.
    // When that cannot be had, nothing is written elsewhere in its place.
    network_diag_options diag_options;
    std::string temp;
    if (const err_code_t e = platform_private_temp_folder(temp); e.failed())
        return fail("cannot use the temporary folder: " + error_to_string(e));
    diag_options.download_folder = temp + "/";

    std::string report_path = options.get_value("--report");
    if (report_path.empty()) {
        get_special_folder(special_folder_desktop, report_path);
        report_path += "Corvida Network Diagnostics.txt";
    }
    network_diag_report_file report;
    if (const int e = report.open(report_path); e != 0)
        return fail("cannot open " + report_path + " for writing: " + std::strerror(e));

    {
        network_diag diag(report.stream(), diag_options);
        uint32_t shown_step = 0;
        while (diag.poll()) {
            if (diag.step() != shown_step) {
                shown_step = diag.step();
                const std::string status = diag.status_text();
                if (!status.empty())
                    UTL_filtered_fprintf(stdout, "%s\n", status.c_str());
                std::fflush(stdout);
            }
            std::this_thread::sleep_for(frame);
            get_ktim().update();
            (void)app_run_runloop_slice();
        }
    }
    if (const int e = report.finish(); e != 0)
        return fail("cannot write " + report_path + ": " + std::strerror(e));
    UTL_filtered_fprintf(stdout, "Diagnostic report has been saved to:\n%s\n", report_path.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command_line = platform_command_line_text(argc, argv);
    // Everything from here on reads the copy; argv keeps no password for other users to read.
    UTL_http_hide_argument_passwords(argc, argv);
    // The records through which the layers below call up, each built whole and installed once before start-up.
    network_diag_install_services(command_line);

    app_startup_options startup;
    startup.usage_text = usage_text;
    startup.log_place = app_log_place::none;
    startup.log_folder_option = true;
    app_startup(command_line, startup);
    const int status = run(get_command_line_options());
    app_shutdown(true);
    app_exit(status);
}
