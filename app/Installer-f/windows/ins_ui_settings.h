#pragma once
// The installer's settings popup, opened by the main window's settings button: the operating system whose files
// are downloaded, the interface language, the HTTP proxy host, and the network diagnostics. Every choice takes
// effect at once and there is nothing to cancel: the operating system lives in ins_target_os (for this run
// only), the language in the shell's language preference ("_lang") and the proxy host in the HTTP client
// ("_proxy_host"); the shell saves the last two with the installer preferences at shutdown. A language other
// than the loaded one shows a note that the installer must be restarted.
//
// Main thread only. The proxy host is shared with the HTTP downloader thread through the HTTP client's lock.

#include "core/GUI/gui_popup.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// Positions [begin, end) in the list of offered languages that one of the popup's three columns shows: each
// column holds ceil(count / 3) of them in order, the last ones fewer or none.
struct ins_language_column {
    size_t begin = 0;
    size_t end = 0;
};
std::array<ins_language_column, 3> ins_language_columns(size_t count);

// Widget ids of the popup.
inline constexpr int32_t ins_settings_os_dropdown_id = 0;
inline constexpr int32_t ins_settings_language_group_id = 1;
inline constexpr int32_t ins_settings_restart_note_id = 3;
inline constexpr int32_t ins_settings_proxy_box_id = 4;
inline constexpr int32_t ins_settings_diagnostics_id = 5;

// A language radio button's value is its language index plus this.
inline constexpr int32_t ins_settings_language_value_offset = 2;

// The messages the diagnostics confirmation sends the popup.
inline constexpr int32_t ins_settings_diagnostics_declined = 0;
inline constexpr int32_t ins_settings_diagnostics_accepted = 1;

class ins_ui_settings final : public popup_widget_controller {
public:
    ins_ui_settings();

    // Escape (key down) closes the popup; every other key goes to the popup's own handling (Enter: "Done").
    bool handle_key(int32_t character, int32_t key, uint32_t flags) override;

    // As every popup, the window grows to its content's width; this one also grows to its content's height, so
    // that the last rows ("Network diagnostics") never run under the separator and the buttons below them.
    void activate(bool flag) override;

    // The operating-system dropdown: "Windows", "macOS", "Linux". Choosing one sets ins_target_os; the
    // selection of a target without an item (every system) is item 3, which names none.
    int32_t item_count(int32_t id) override;
    void item_text(int32_t id, int32_t index, std::string& out) override;
    void select_item(int32_t id, int32_t index) override;
    int32_t selected_item(int32_t id) override;

    void build_main_content_area(v11_ui_builder& builder) override;

    // The proxy box shows the HTTP client's proxy host; a text committed from any box of the popup replaces it.
    // Other ids: the popup's own texts.
    void get_text(int32_t id, std::string& out) override;
    bool set_text(int32_t id, const std::string& text) override;
    bool can_edit(int32_t id) override;

    // The restart note's switcher, the one control that asks: 3 (the note) while the chosen language is not
    // the loaded one, else -1 (nothing).
    float get_value(int32_t id) override;

    // The language group: the language preference plus 2; a choice stores the value minus 2, clamped to the
    // languages' indices.
    void set_selection(int32_t group_id, int32_t option_id) override;
    // Every language can be chosen.
    using popup_widget_controller::is_enabled;
    bool is_enabled(int32_t group_id, int32_t option_id) override;
    int32_t get_selection(int32_t group_id) override;

    // "Network diagnostics" asks for confirmation; every other command is the popup's ("Done" closes it).
    void execute(int32_t id) override;

    // The confirmation's answer: accepted, the diagnostics window opens; anything else does nothing.
    void receive(int32_t message, intptr_t param) override;
};

// What the main window's settings button does: a new settings popup, shown over the main window (600 x 380).
ins_ui_settings* ins_show_settings_popup();
