#pragma once
// How the user-interface test commands find what they act on: widgets by the text a user sees (a button's label,
// a text, a menu item, a tooltip, a text box's debug label) and controllers by their name (the debug name of a
// screen). Every lookup walks the live tree of the GUI root controller afresh; nothing is cached, so a lookup sees
// the tree exactly as the last frame left it.
//
// Orders: widgets in pre-order (a widget before its children, children in list order, each with its whole
// subtree); controllers the same way over their child-controller lists. A widget is visible when
// gui_widget::get_visible_rect succeeds (its alpha and every ancestor's above 0, its bounds clipped by every
// ancestor's still not empty).
//
// The results are plain, not owning pointers into the tree, valid until the tree next changes: a command that
// holds one across frames asks cli_widget_is_live before it touches it again.
//
// Main thread only, between two frames of the toolkit.

#include <boost/container/small_vector.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class gui_widget;
class gui_widget_controller;

// Every lookup appends to a list of this kind, whatever room the caller gives it in place.
using cli_widget_list_base = boost::container::small_vector_base<gui_widget*>;
using cli_widget_list = boost::container::small_vector<gui_widget*, 2>;
using cli_controller_list = boost::container::small_vector<gui_widget_controller*, 2>;

// The root widget of the GUI root controller; null without either.
gui_widget* cli_root_widget();

// Appends every visible widget that shows the text, best first:
//   pass 1: for each of the six text matchers (core/types/cli_tables.h) in order, every widget in tree order whose
//           text, or any of whose text-target items, the matcher accepts; a widget is listed once, and with a scope
//           only widgets whose description, or whose owning controller's name, contains the scope ignoring case;
//   pass 2: widgets whose help text contains the text ignoring case, then buttons whose skin image name does
//           (no scope, and a widget of pass 1 may come again);
//   pass 3: for each matcher in order, the text boxes not listed yet whose debug label it accepts (no scope).
// An empty scope means the whole tree.
void get_widgets_by_text(std::string_view text, std::string_view scope, cli_widget_list_base& out);
cli_widget_list get_widgets_by_text(std::string_view text, std::string_view scope);

// Every controller whose name equals the name ignoring case (ASCII), in controller order from the GUI root.
cli_controller_list cli_find_controllers_by_name(std::string_view name);
// The controller itself when the floating window manager (the GUI root) has a window for it, else the nearest
// ancestor that has one; null when none has or the root is not the window manager.
gui_widget_controller* cli_nearest_window_controller(gui_widget_controller* controller);
// The window controller of the first controller with the name; null when there is none.
gui_widget_controller* cli_screen_window(std::string_view name);

// The walks: each appends in tree order, from the start widget (null: nothing), the widgets that qualify.
// Visible buttons (gui_basic_button and its subclasses).
void cli_collect_visible_buttons(gui_widget* start, cli_widget_list_base& out);
// Visible check boxes (gui_toggle_button) whose text contains the text ignoring case.
void cli_collect_checkboxes(gui_widget* start, std::string_view text, cli_widget_list_base& out);
// Visible text boxes (gui_edit_text and its subclasses), always from the root widget.
void cli_collect_visible_text_boxes(cli_widget_list_base& out);
// Transition containers whose transition still runs, shown or not.
void cli_collect_running_transitions(gui_widget* start, cli_widget_list_base& out);
// Widgets for which the predicate holds; the list is not searched first.
void cli_collect_widgets_where(
    gui_widget* start, const std::function<bool(gui_widget*)>& predicate, cli_widget_list_base& out);

// Whether the text names a text field that holds a credential (gui_edit_text::holds_credential) by what the field
// holds, as the text matchers read it: a command that looks for such a text quotes the credential when it quotes
// its own words. Every field in the tree counts, shown or not; a field's label is no secret and counts for nothing.
bool cli_text_names_credential(std::string_view text);

// The texts a command looks for among what the widgets show (the text of click, check, wait text and expect text,
// and the scope of expect text), as that command's messages show them. Whether one of them names a field holding
// a credential (cli_text_names_credential) is settled once, when the command is announced: from then on every one
// of them shows as CLI_hidden_word, in its announcement (the command hides its words after its name,
// CLI_command::hide_words_after), its report, its alert and its screenshot's name alike. Matching always reads the
// texts themselves.
class cli_sought_texts {
public:
    explicit cli_sought_texts(std::vector<std::string> texts)
        : m_texts(std::move(texts))
    {
    }

    // Settles whether the texts are hidden (from CLI_command::announcing); true when they are.
    [[nodiscard]] bool settle();
    bool hidden() const { return m_hidden; }
    size_t count() const { return m_texts.size(); }
    // The index-th text as it is looked for.
    const std::string& text(size_t index) const { return m_texts.at(index); }
    // The index-th text as messages show it, and the same between double quotes (cli_quote).
    std::string shown(size_t index) const;
    std::string quoted(size_t index) const;

private:
    std::vector<std::string> m_texts;
    bool m_hidden = false;
};

// Whether the widget is still in the GUI root's tree. The address is compared, never followed, so a pointer to
// a widget destroyed meanwhile is safe to ask about.
bool cli_widget_is_live(const gui_widget* widget);
