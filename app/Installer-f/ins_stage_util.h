#pragma once
// Small pieces the install engine's stages share: the short source name their errors carry, and the framed
// block of log lines in which a stage reports a failed file. Any thread.

#include "core/installer/ins_state.h"

#include <string>

// The raising module's own file as errors and logs show it: its folder and name, never the build machine's
// path.
std::string ins_stage_source_name(const char* file);

// Fills an ins_task_error with this module's short source name and line.
#define INS_STAGE_FAIL(record, err, what, stage)                                                                       \
    (record).set((err), (what), (stage), ins_stage_source_name(__FILE__).c_str(), __LINE__)

// Logs at level 3: a line of 61 '-', "<heading> (<domain> - <value>): <text>", "<item_label>: <item>",
// "At: <file>:<line>" and the dashes again.
void ins_log_error_block(
    const char* category, const char* heading, const char* item_label, const ins_task_error& error);
