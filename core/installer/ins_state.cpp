#include "core/installer/ins_state.h"

#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/types/command_line_options.h"

#include <cstdio>
#include <cstring>
#include <mutex>

std::string ins_install_folder;
std::string ins_sim_executable = "Corvida 12";
int32_t ins_current_disk = -2;
int32_t ins_target_os = ins_os_windows;
ins_install_scope ins_scope;

namespace {
// The one place the access token lives. The sign-in's main thread and the URL signer's stage thread meet
// here, so every access goes through the lock and hands out a copy, never a reference.
std::mutex s_auth_token_lock;
std::string s_auth_token;
} // namespace

void ins_set_auth_token(const std::string& token)
{
    std::lock_guard<std::mutex> guard(s_auth_token_lock);
    s_auth_token = token;
}

std::string ins_auth_token()
{
    std::lock_guard<std::mutex> guard(s_auth_token_lock);
    return s_auth_token;
}

int32_t ins_server_index = 0;
float ins_manifest_download_rate = 0;
int32_t ins_analytics_permission = 0;

void ins_task_error::set(const err_code_t& e, std::string what, uint32_t in_stage, const char* file, uint32_t line)
{
    error = e;
    item = std::move(what);
    stage = in_stage;
    source_file = file ? file : "";
    source_line = line;
}

void ins_task_error::log() const
{
    // The cancelled error is what every request carries after a stop: expected, not worth a line.
    if (error.ok() || error.is(err_domain_errno, 105))
        return;
    // Errors raised with __FILE__ would show the build machine's folders; the stages store short names already.
    const char* name = source_file.c_str();
    if (name[0] == '/') {
        if (const char* slash = std::strrchr(name, '/'))
            name = slash + 1;
    }
    // A URL's query may be a signature, which is a credential: it never reaches the log.
    std::string what = item;
    if (what.compare(0, 7, "http://") == 0 || what.compare(0, 8, "https://") == 0) {
        const size_t query = what.find_first_of("?#");
        if (query != std::string::npos)
            what.resize(query);
    }
    char line[64];
    std::snprintf(line, sizeof line, ":%u)", source_line);
    const std::string text = "Error processing " + what + ": " + error_to_string(error) + " (" + name + line;
    debug_log_printf(3, "INS", "%s", text.c_str());
    debug_log_flush_all();
}

void ins_apply_os_option()
{
    ins_target_os = ins_os_windows;
    const command_line_options& options = get_command_line_options();
    if (!options.has_option("--os"))
        return;
    const std::string value = options.get_value("--os");
    static const char* const names[] = { "ALL", "APL", "VUR", "LIN" };
    for (int32_t i = 0; i < 4; ++i) {
        if (value == names[i]) {
            ins_target_os = i;
            return;
        }
    }
}
