#pragma once
// What the toolkit's own files share between them and nobody else calls: the queue of closed controllers, the
// pieces of state that gui_reset_for_tests forgets. Main thread only.

class gui_widget;
class gui_widget_controller;

// The post pass deletes the queued controllers in queue order.
void gui_queue_closed_controller(gui_widget_controller* controller);
// A controller deleted by its owner before the post pass leaves the queue (and stops being the root).
void gui_controller_destroyed(gui_widget_controller* controller);
// Deletes the queued controllers, observers told first (the post pass).
void gui_post_frame_delete_closed();

// The frame's walk stops the loop of a widget deleted while its subtree is being drawn (the widget's destructor).
void gui_walk_widget_deleted(const gui_widget* widget);

// Forgets the focus root without calling anyone (the commanders may be gone already).
void gui_forget_focus_for_tests();
// Forgets the root controller and its mode without calling anyone.
void gui_forget_root_controller_for_tests();
// Forgets the queue of closed controllers without deleting them.
void gui_forget_closed_for_tests();
