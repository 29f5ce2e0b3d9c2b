#include "app/Installer-f/windows/ins_ui_settings.h"

#include "app/Installer-f/windows/ui_window_network_diag.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_text_field.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/debug/app_settings.h"
#include "core/debug/debug_log.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_state.h"
#include "core/lang/language.h"
#include "core/types/translate.h"

#include <algorithm>
#include <string_view>

namespace {

constexpr int32_t k_popup_width = 600;
constexpr int32_t k_popup_height = 380;
constexpr int32_t k_confirmation_width = 450;
constexpr int32_t k_confirmation_height = 300;
constexpr int32_t k_diagnostics_width = 500;
constexpr int32_t k_diagnostics_height = 240;

constexpr int32_t k_note_style = 10;
constexpr int32_t k_radio_style = 3;
constexpr int32_t k_proxy_box_characters = 36;
constexpr int32_t k_no_page = -1;

// The dropdown's items in order, with the target each stands for.
struct os_item {
    const char* text;
    int32_t target;
};
constexpr std::array<os_item, 3> k_os_items { {
    { "Windows", ins_os_windows },
    { "macOS", ins_os_mac },
    { "Linux", ins_os_linux },
} };

// Whether a proxy setting without its user information (UTL_http_proxy_for_display) reads as a proxy address: an
// optional scheme, a host (a name or a bracketed IPv6 address), an optional port of digits and an optional path
// from a '/' on, with no blank or control byte. Anything else may be a piece of a password (the box commits what
// stands in it when Tab moves on, wherever that falls in what is typed), so it is not written down.
bool reads_as_proxy_address(std::string_view shown)
{
    if (std::any_of(
            shown.begin(), shown.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
        return false;
    if (const size_t scheme = shown.find("://"); scheme != std::string_view::npos)
        shown.remove_prefix(scheme + 3);
    shown = shown.substr(0, shown.find('/'));
    std::string_view port;
    if (!shown.empty() && shown.front() == '[') {
        const size_t close = shown.find(']');
        if (close == std::string_view::npos || close == 1)
            return false;
        port = shown.substr(close + 1);
        if (!port.empty() && port.front() != ':')
            return false;
        shown = shown.substr(1, close - 1);
    } else if (const size_t colon = shown.find(':'); colon != std::string_view::npos) {
        port = shown.substr(colon);
        shown = shown.substr(0, colon);
    }
    if (!port.empty()) {
        port.remove_prefix(1);
        if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
    }
    return !shown.empty() && shown.find_first_of("@/?#") == std::string_view::npos;
}

} // namespace

std::array<ins_language_column, 3> ins_language_columns(size_t count)
{
    std::array<ins_language_column, 3> columns {};
    const size_t per = (count + 2) / 3;
    for (size_t c = 0; c < columns.size(); ++c) {
        columns[c].end = std::min((c + 1) * per, count);
        columns[c].begin = std::min(c * per, columns[c].end);
    }
    return columns;
}

ins_ui_settings::ins_ui_settings()
    : popup_widget_controller(
        translate_string("INSTALLER SETTINGS"), translate_string("Done"), std::string(), nullptr, 0, 0, 0, 0)
{
    build_layout(false);
}

bool ins_ui_settings::handle_key(int32_t character, int32_t key, uint32_t flags)
{
    if ((flags & gui_key_down) != 0 && key == gui_vk_escape) {
        close();
        return true;
    }
    return popup_widget_controller::handle_key(character, key, flags);
}

void ins_ui_settings::activate(bool flag)
{
    popup_widget_controller::activate(flag);
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    gui_widget* root = root_widget();
    if (!root || !manager->has_window(this))
        return;
    gui_rect rect {};
    manager->get_window_rect(this, rect);
    const int32_t needed = root->cached_height(rect.width());
    // Only ever taller, like the width: the content's rows keep their room above the buttons.
    if (rect.height() < needed) {
        rect.top = rect.bottom + needed;
        manager->set_window_rect(this, rect);
        manager->set_window_positioning_mode(this, gui_window_mode_centered, -1);
    }
}

int32_t ins_ui_settings::item_count(int32_t) { return static_cast<int32_t>(k_os_items.size()); }

void ins_ui_settings::item_text(int32_t, int32_t index, std::string& out)
{
    if (index < 0 || index >= static_cast<int32_t>(k_os_items.size())) {
        out.clear();
        return;
    }
    out = translate_string(k_os_items[size_t(index)].text);
}

void ins_ui_settings::select_item(int32_t, int32_t index)
{
    if (index < 0 || index >= static_cast<int32_t>(k_os_items.size()))
        return;
    ins_target_os = k_os_items[size_t(index)].target;
}

int32_t ins_ui_settings::selected_item(int32_t)
{
    for (size_t i = 0; i < k_os_items.size(); ++i)
        if (k_os_items[i].target == ins_target_os)
            return static_cast<int32_t>(i);
    return static_cast<int32_t>(k_os_items.size());
}

void ins_ui_settings::build_main_content_area(v11_ui_builder& builder)
{
    builder.begin_vertical(3, 3, "Installer settings popup inner container");
    builder.set_row_col_padding_and_gap(0.0f, 0.0f, 0.0f, 0.0f, 8.0f);

    builder.add_dropdown_with_label(
        translate_string("Operating system to download Corvida for"), ins_settings_os_dropdown_id, 60, std::string());
    builder.add_label(translate_string("This can be useful if you want to install Corvida on this computer and copy "
                                       "the entire Corvida folder to another computer (maybe one without a disc "
                                       "drive or internet access)."),
        k_note_style);
    builder.add_filler();

    const std::vector<int32_t> languages = get_available_languages();
    builder.begin_uniform_row(3, "Languages hdiv");
    builder.set_row_col_padding_and_gap(0.0f, 0.0f, 0.0f, 0.0f, 8.0f);
    for (const ins_language_column& column : ins_language_columns(languages.size())) {
        builder.set_row_col_stretch(33.0f);
        builder.begin_vertical(3, 0, "Languages radio column");
        builder.set_row_col_padding_and_gap(0.0f, 0.0f, 0.0f, 0.0f, 4.0f);
        for (size_t i = column.begin; i < column.end; ++i)
            builder.add_radio_button(get_language_menu_name(languages[i]),
                languages[i] + ins_settings_language_value_offset, ins_settings_language_group_id, k_radio_style,
                "focus_res_radio.png");
        builder.end_container();
    }
    builder.end_container();

    builder.begin_switcher(ins_settings_restart_note_id);
    builder.add_label(translate_string("Restart the installer to apply changes."), k_note_style);
    builder.set_last_widget_id(ins_settings_restart_note_id);
    builder.end_container();
    builder.add_filler();

    // A proxy address may carry a user name and password: what is typed into the box is never shown.
    builder
        .add_heading_and_text_box(translate_string("Network proxy host"), std::string(), ins_settings_proxy_box_id,
            k_proxy_box_characters, 0, false)
        ->set_holds_credential(true);

    builder.begin_row(0, 2, "Network diagnostics row");
    builder.add_tertiary_button(translate_string("Network diagnostics"), ins_settings_diagnostics_id, 15.0f, 12.0f);
    builder.end_container();
    builder.add_vertical_space(8.0f);
    builder.end_container();
}

void ins_ui_settings::get_text(int32_t id, std::string& out)
{
    if (id == ins_settings_proxy_box_id) {
        UTL_http_get_proxy(out);
        return;
    }
    popup_widget_controller::get_text(id, out);
}

bool ins_ui_settings::set_text(int32_t, const std::string& text)
{
    // The box commits whenever it loses the focus (or takes Tab or Enter), never on each key: only a change is worth
    // a log line. Setting the proxy tells the output filter its password, so the password typed here is hidden
    // wherever it stands from now on; the beginnings of it that were on the screen while it was typed never are.
    if (text == UTL_http_get_proxy())
        return true;
    UTL_http_set_proxy(text);
    // The address may carry "user:password@": only the rest is written down, and only when it reads as an address.
    const std::string shown = UTL_http_proxy_for_display(text);
    if (text.empty() || reads_as_proxy_address(shown))
        debug_log_printf(1, "INS", "Proxy host set to \"%s\"", shown.c_str());
    else
        debug_log_printf(1, "INS", "Proxy host set to a text that does not read as a proxy address (not shown)");
    return true;
}

bool ins_ui_settings::can_edit(int32_t id) { return id == ins_settings_proxy_box_id; }

float ins_ui_settings::get_value(int32_t)
{
    return get_current_language() == get_app_settings().language.load()
        ? static_cast<float>(k_no_page)
        : static_cast<float>(ins_settings_restart_note_id);
}

void ins_ui_settings::set_selection(int32_t, int32_t option_id)
{
    get_app_settings().language.store(
        std::clamp(option_id - ins_settings_language_value_offset, 0, language_count - 1));
}

bool ins_ui_settings::is_enabled(int32_t, int32_t) { return true; }

int32_t ins_ui_settings::get_selection(int32_t)
{
    return get_app_settings().language.load() + ins_settings_language_value_offset;
}

void ins_ui_settings::execute(int32_t id)
{
    if (id != ins_settings_diagnostics_id) {
        popup_widget_controller::execute(id);
        return;
    }
    confirmation_popup_widget_controller::create(translate_string("COLLECT DIAGNOSTIC DATA?"),
        translate_string("Do you want to collect network diagnostic data? This will connect to Corvida servers and "
                         "record information about any errors encountered. This process may take a few minutes "
                         "depending on your network.\nThe results will be stored in \"Corvida Network "
                         "Diagnostics.txt\" file on your desktop."),
        translate_string("Cancel"), translate_string("Start"), UTL_postcard(this, ins_settings_diagnostics_declined, 0),
        UTL_postcard(this, ins_settings_diagnostics_accepted, 0), k_confirmation_width, k_confirmation_height);
}

void ins_ui_settings::receive(int32_t message, intptr_t)
{
    if (message != ins_settings_diagnostics_accepted)
        return;
    auto* window = new ui_window_network_diag();
    window->show_popup(k_diagnostics_width, k_diagnostics_height, gui_window_layer_modal);
}

ins_ui_settings* ins_show_settings_popup()
{
    auto* popup = new ins_ui_settings();
    popup->show_popup(k_popup_width, k_popup_height, gui_window_layer_modal);
    return popup;
}
