#pragma once
// The web view's page and network processes as a test sees them: the engine starts them below the test program
// (directly, or below its sandbox's helper), each named after the engine's web or network process.

#include <sys/types.h>
#include <vector>

// The page processes that this process started, directly or through a helper.
std::vector<pid_t> page_process_ids();

// Kills (SIGKILL, as a crash ends a process) every page process that this process started, directly or through a
// helper; the number of processes killed.
int kill_page_processes();

// The engine's network processes that this process started, directly or through a helper.
std::vector<pid_t> network_process_ids();
