/*
 * Shortens a source path to the name that errors carry, and writes a stage's error to the log as
 * one framed block.
 */
#include "app/Installer-f/ins_stage_util.h"

#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/files/file_ops.h"

std::string ins_stage_source_name(const char* file) { return fs_file_name(file); }

void ins_log_error_block(const char* category, const char* heading, const char* item_label, const ins_task_error& error)
{
    // The dashes are built once, on the first call; C++ guards that initialisation, which matters
    // because stages may log from any thread.
    static const std::string separator(61, '-');
    debug_log_printf(3, category, "%s", separator.c_str());
    debug_log_printf(3, category, "%s (%u - %d): %s", heading, error.error.domain(), error.error.value(),
        error_to_string(error.error).c_str());
    debug_log_printf(3, category, "%s: %s", item_label, error.item.c_str());
    // The line is -1 (stored unsigned) when the failing call named no place.
    debug_log_printf(3, category, "At: %s:%d", error.source_file.c_str(), static_cast<int32_t>(error.source_line));
    debug_log_printf(3, category, "%s", separator.c_str());
}
