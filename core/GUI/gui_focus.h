#pragma once
// Keyboard navigation: Tab order inside a focus scope (gui_widget_controller::handle_key uses it) and the
// directional navigation of gui_focus_subgroup among the focusable widgets visible inside a scope.

#include "core/GUI/gui_containers.h"

#include <functional>
#include <vector>

// The focusable widgets of a scope in Tab order (post-order: children before their parent). Hidden widgets
// (effective alpha exactly 0) and widgets of zero width and height are skipped with their subtrees; a nested
// focus scope (flag 0x100) is not entered but may itself be listed.
void gui_collect_focusable(gui_widget* scope, std::vector<gui_widget*>& out);

// Direction bits of a navigation candidate's mask.
enum gui_focus_direction_bit : int32_t {
    gui_focus_left = 1,
    gui_focus_down = 2,
    gui_focus_right = 4,
    gui_focus_up = 8,
};

struct gui_focus_candidate {
    gui_widget* widget = nullptr;
    // The bounds clipped by every ancestor up to the scope.
    gui_rect rect;
    bool enabled = true;
    int32_t directions = gui_focus_left | gui_focus_down | gui_focus_right | gui_focus_up;
    // The neighbour (index into the candidate set, -1 none) per direction: left, down, right, up.
    int32_t links[4] = { -1, -1, -1, -1 };
};

using gui_focus_callback = std::function<void(void* context, std::vector<gui_focus_candidate>& candidates)>;

// Direction codes 1 left, 2 right, 3 up, 4 down; nothing happens (false) unless flags has bit 3 (8). Moves the
// focus to the linked neighbour of the focus target when it is a candidate (true even when there is none); else
// to the preferred commander when it is a candidate, else to the enabled candidate farthest in the direction of
// travel (false when there is no candidate). The callbacks run before collection, after it and after linking.
bool gui_focus_navigate(int32_t direction, uint32_t flags, void* context, gui_widget* scope,
    gui_commander* preferred, const gui_focus_callback& before_collect = {},
    const gui_focus_callback& after_collect = {}, const gui_focus_callback& after_link = {});

// A one-child focus scope: accepts the focus when its switch is on and it has a child. Commands 11, 12, 16 move
// the focus into and out of it; other codes navigate inside its child.
class gui_focus_subgroup : public gui_unary_container {
public:
    gui_focus_subgroup(int32_t id, gui_widget* parent, std::string focus_image, int32_t accepts_focus_switch);
    bool accepts_focus() const override;
    bool handle_command(int32_t code, uint32_t flags) override;

private:
    int32_t m_accepts_focus = 0;
};
