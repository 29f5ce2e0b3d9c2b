#pragma once
// The session document's monitors from the display layer (platform/display/monitors.h): the provider that the
// programs with a window put into analytics_services. A library of its own, so that the programs without a window
// link no display layer for their sessions.
//
// Main thread, as the session start that calls it.

#include "core/analytics/analytics_recorder.h"

#include <vector>

// The monitors in monitor order, each with its name and its current mode's size; none without a display.
std::vector<analytics_display> analytics_monitor_displays();
