#pragma once
// What the mouse routing and the gesture detectors share, inside the toolkit only: the per-button hit lists and
// running detectors that a detector's state requests are tested against, and the detector internals that the
// routing drives (the event handed to a detector, its queue, the protocol's cancel and reset).

#include "core/GUI/gui_mouse.h"

#include <cstdint>
#include <vector>

// The detectors' side, for the routing.
struct gui_gesture_registry {
    // The event a detector's state changes are reported with.
    static void set_last_event(gui_gesture& detector, const gui_mouse_event& event);
    static bool has_queue(const gui_gesture& detector);
    // State 0, queue emptied, out of the registry of active detectors, then its reset().
    static void reset(gui_gesture& detector);
    // The detector's cancel(event), then: discrete or waiting (2) moves to 7, otherwise to 6 with the widget's
    // gesture_cancelled.
    static void cancel(gui_gesture& detector, const gui_mouse_event& event);
    // The widget is going away: its detectors lose their target, drop their queues and leave the registry.
    static void widget_gone(gui_widget* widget);
    // Forgets the registry without calling out (tests).
    static void clear_for_tests();
    // Hands one event to the detector's widget (handle_gesture), first cancelling the other queued detectors
    // that wait on a running one when the kind is 0 or 3.
    static void deliver(gui_gesture& detector, int32_t kind, const gui_mouse_event& event);
    // A detector entered 7: waiting detectors that are now free deliver their queues; finished ones are reset.
    static void detector_failed(gui_gesture& failed);
    // Whether the pointer is a live detector.
    static bool is_live(const gui_gesture* detector);
};

// The routing's side, for the detectors.
bool gui_mouse_detector_runs_on(const gui_gesture* detector, int32_t button);
const std::vector<gui_widget*>& gui_mouse_hit_list(int32_t button);
const std::vector<gui_gesture*>& gui_mouse_running_detectors(int32_t button);
// A detector is destroyed: it leaves every running list.
void gui_mouse_remove_detector(gui_gesture* detector);
// Finished detectors (5 to 7, nothing queued) of the button's running list are reset.
void gui_mouse_reset_finished_detectors(int32_t button);
