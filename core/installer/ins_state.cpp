#include "core/installer/ins_state.h"

#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/types/command_line_options.h"

#include <cstring>

std::string ins_install_folder;
int32_t ins_current_disk = -2;
int32_t ins_target_os = ins_os_windows;
std::string ins_auth_token;
int32_t ins_server_index = 0;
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
    if (error.ok())
        return;
    const char* name = source_file.c_str();
    if (const char* slash = std::strrchr(name, '/'))
        name = slash + 1;
    debug_log_printf(3, "INS", "Task error (stage %u) on %s: %s [%s:%u]", stage, item.c_str(),
        error_to_string(error).c_str(), name, source_line);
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
