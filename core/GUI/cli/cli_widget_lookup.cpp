/*
 * Finds widgets and controllers by walking the GUI root's tree recursively, with the caller's list
 * collecting the hits. The text search runs several passes whose order ranks the results, so
 * callers can take the front entry as the best match. Screen lookup goes from a name to a
 * controller and then up its parents to one that has a window. The same text matchers also decide
 * whether a sought text names a credential, which cli_sought_texts remembers as one flag for all
 * its texts.
 */
#include "core/GUI/cli/cli_widget_lookup.h"

#include "core/CLI/CLI_base.h"
#include "core/CLI/cli_test_report.h"
#include "core/GUI/gui_button.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_switcher.h"
#include "core/GUI/gui_text_field.h"
#include "core/GUI/gui_widget.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/types/cli_tables.h"
#include "core/types/str_utils.h"

#include <algorithm>

namespace {

// Pre-order over the subtree of start.
template <class F> void walk(gui_widget* start, const F& visit)
{
    // Covers a missing root, so callers can pass cli_root_widget() without checking it.
    if (!start)
        return;
    visit(start);
    for (gui_widget* child : start->children())
        walk(child, visit);
}

template <class F> void walk_controllers(gui_widget_controller* start, const F& visit)
{
    if (!start)
        return;
    visit(start);
    for (gui_widget_controller* child : start->child_controllers())
        walk_controllers(child, visit);
}

// Only the success of the call matters; the rectangle it fills is dropped.
bool is_visible(const gui_widget* widget)
{
    gui_rect visible;
    return widget->get_visible_rect(visible);
}

bool holds(const cli_widget_list_base& list, const gui_widget* widget)
{
    return std::find(list.begin(), list.end(), widget) != list.end();
}

// The widget's description or its owning controller's name contains the scope, ignoring case.
bool in_scope(const gui_widget* widget, std::string_view scope)
{
    if (scope.empty())
        return true;
    if (str_contains_nocase(widget->describe(), scope))
        return true;
    // A widget without an owning controller can be in scope only through its description.
    const gui_widget_controller* owner = widget->find_controller();
    return owner && str_contains_nocase(owner->name(), scope);
}

} // namespace

gui_widget* cli_root_widget()
{
    const gui_widget_controller* root = gui_get_root_controller();
    return root ? root->root_widget() : nullptr;
}

void get_widgets_by_text(std::string_view text, std::string_view scope, cli_widget_list_base& out)
{
    // Lowered once here because the matchers take both forms and run against every candidate.
    const std::string lowered = to_lowercase(text);
    gui_widget* root = cli_root_widget();

    // The matcher is the outer loop so that match quality outranks tree position: a widget late in
    // the tree that the first matcher accepts is listed before an earlier one that only the second
    // accepts.
    for (cli_text_matcher matcher : cli_text_matchers()) {
        walk(root, [&](gui_widget* widget) {
            // The search covers the caller's whole list, so entries already in it when the call
            // starts are not added again by this pass.
            if (holds(out, widget) || !is_visible(widget) || !in_scope(widget, scope))
                return;
            if (matcher(widget->get_text(), text, lowered)) {
                out.push_back(widget);
                return;
            }
            for (const gui_text_target& target : widget->get_text_targets()) {
                if (matcher(target.text, text, lowered)) {
                    out.push_back(widget);
                    // Leaves the visit of this widget only, so two matching items list it once;
                    // the walk still goes on to its children.
                    return;
                }
            }
        });
    }

    cli_collect_widgets_where(
        root, [&](gui_widget* widget) { return is_visible(widget) && str_contains_nocase(widget->help_text(), text); },
        out);
    cli_collect_widgets_where(
        root,
        [&](gui_widget* widget) {
            const auto* button = dynamic_cast<const gui_basic_button*>(widget);
            return button && is_visible(widget) && str_contains_nocase(button->get_image_name(), text);
        },
        out);

    // The boxes go into a list of their own because they are only candidates; collecting into the
    // result would add boxes whose labels do not match.
    boost::container::small_vector<gui_widget*, 8> boxes;
    cli_collect_visible_text_boxes(boxes);
    for (cli_text_matcher matcher : cli_text_matchers()) {
        for (gui_widget* widget : boxes) {
            // The static cast relies on the collecting walk, which admits a widget only after a
            // dynamic cast to gui_edit_text succeeded.
            const std::string& label = static_cast<const gui_edit_text*>(widget)->script_label();
            if (label.empty() || holds(out, widget) || !is_visible(widget))
                continue;
            if (matcher(label, text, lowered))
                out.push_back(widget);
        }
    }
}

cli_widget_list get_widgets_by_text(std::string_view text, std::string_view scope)
{
    cli_widget_list out;
    get_widgets_by_text(text, scope, out);
    return out;
}

cli_controller_list cli_find_controllers_by_name(std::string_view name)
{
    cli_controller_list out;
    walk_controllers(gui_get_root_controller(), [&](gui_widget_controller* controller) {
        // The whole name must be equal, unlike a scope, which only has to be contained: "Opt"
        // finds no controller "Options" here but does work as a scope for its widgets.
        if (str_equal_nocase(controller->name(), name))
            out.push_back(controller);
    });
    return out;
}

gui_widget_controller* cli_nearest_window_controller(gui_widget_controller* controller)
{
    const auto* manager = dynamic_cast<const gui_floating_window_mgr*>(gui_get_root_controller());
    if (!manager)
        return nullptr;
    // Starts with the controller itself, so one that has its own window is returned without
    // climbing.
    for (; controller; controller = controller->parent_controller())
        if (manager->has_window(controller))
            return controller;
    return nullptr;
}

gui_widget_controller* cli_screen_window(std::string_view name)
{
    const cli_controller_list found = cli_find_controllers_by_name(name);
    // Only the first controller of that name counts. If it has no window above it the result is
    // null, even when a later one of the same name has.
    return found.empty() ? nullptr : cli_nearest_window_controller(found.front());
}

void cli_collect_visible_buttons(gui_widget* start, cli_widget_list_base& out)
{
    walk(start, [&](gui_widget* widget) {
        if (dynamic_cast<gui_basic_button*>(widget) && is_visible(widget))
            out.push_back(widget);
    });
}

void cli_collect_checkboxes(gui_widget* start, std::string_view text, cli_widget_list_base& out)
{
    walk(start, [&](gui_widget* widget) {
        // Plain containment in the widget's own text decides here; the ranked matchers, text
        // targets and help text play no part.
        if (is_visible(widget) && dynamic_cast<gui_toggle_button*>(widget)
            && str_contains_nocase(widget->get_text(), text))
            out.push_back(widget);
    });
}

void cli_collect_visible_text_boxes(cli_widget_list_base& out)
{
    walk(cli_root_widget(), [&](gui_widget* widget) {
        if (dynamic_cast<gui_edit_text*>(widget) && is_visible(widget))
            out.push_back(widget);
    });
}

void cli_collect_running_transitions(gui_widget* start, cli_widget_list_base& out)
{
    walk(start, [&](gui_widget* widget) {
        const auto* container = dynamic_cast<const gui_transition_container*>(widget);
        if (container && !container->transition_finished())
            out.push_back(widget);
    });
}

void cli_collect_widgets_where(
    gui_widget* start, const std::function<bool(gui_widget*)>& predicate, cli_widget_list_base& out)
{
    walk(start, [&](gui_widget* widget) {
        if (predicate(widget))
            out.push_back(widget);
    });
}

bool cli_text_names_credential(std::string_view text)
{
    const std::string lowered = to_lowercase(text);
    bool named = false;
    walk(cli_root_widget(), [&](gui_widget* widget) {
        const auto* field = dynamic_cast<const gui_edit_text*>(widget);
        // An empty field is skipped because it holds nothing a text could name. Once a match is
        // found, the remaining widgets are still visited but return here at once.
        if (named || !field || !field->holds_credential() || field->buffer().empty())
            return;
        for (cli_text_matcher matcher : cli_text_matchers())
            named = named || matcher(field->buffer(), text, lowered);
    });
    return named;
}

bool cli_sought_texts::settle()
{
    // One match hides all the texts: if only the scope names a credential, the sought text is
    // hidden too. Until this has run, the flag is false and the texts show as they are.
    m_hidden = std::any_of(
        m_texts.begin(), m_texts.end(), [](const std::string& text) { return cli_text_names_credential(text); });
    return m_hidden;
}

std::string cli_sought_texts::shown(size_t index) const
{
    // The index is checked only while the texts are shown: with one text, shown(1) throws
    // std::out_of_range, but returns the hidden word once they are hidden.
    return m_hidden ? std::string(CLI_hidden_word) : m_texts.at(index);
}

std::string cli_sought_texts::quoted(size_t index) const { return cli_quote(shown(index)); }

bool cli_widget_is_live(const gui_widget* widget)
{
    if (!widget)
        return false;
    bool found = false;
    // Only addresses are compared: the widget itself may be gone.
    walk(cli_root_widget(), [&](gui_widget* each) { found = found || each == widget; });
    return found;
}
