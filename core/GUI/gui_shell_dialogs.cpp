#include "core/GUI/gui_shell_dialogs.h"

#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_modal.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/debug/app_settings.h"
#include "core/lang/language.h"
#include "core/types/UTL_services.h"
#include "core/types/translate.h"
#include "core/ui/alert_reporter.h"
#include "core/ui/app_state.h"
#include "platform/shell_open.h"

#include <algorithm>

namespace {

// Text ids of the alert dialog.
constexpr int32_t k_text_label = 0;
constexpr int32_t k_text_title = 2;
constexpr int32_t k_text_message = 3;
constexpr int32_t k_text_detail = 4;
constexpr int32_t k_text_plain_line = 5;
constexpr int32_t k_text_source_location = 6;
constexpr int32_t k_command_close = 0;
constexpr int32_t k_command_learn_more = 1;
constexpr int32_t k_text_style_body = 3;

// The codes on which the toolkit's dialogs close: Enter, Escape and the second Enter code.
constexpr int32_t k_key_enter = 13;
constexpr int32_t k_key_escape = 27;
constexpr int32_t k_key_enter_2 = 187;
constexpr uint32_t k_key_down_flag = 8;

constexpr int32_t k_language_group = 0;
constexpr int32_t k_command_set_language = 1;
constexpr int32_t k_last_language = 10;

vezari_alert_wc* s_alert = nullptr; // owned; replaced only for a change of language (gui_run_alert_dialog)
int32_t s_alert_language = 0; // the language its title and buttons were translated into when it was built
vezari_language_wc* s_language = nullptr; // owned; never deleted in the program

// The text cut to at most limit bytes, never inside a UTF-8 character.
std::string cut_utf8(std::string text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

void copy_if_set(const std::string* text, std::string& out)
{
    if (text)
        out = *text;
}

} // namespace

// ---- The alert dialog ----

vezari_alert_wc::vezari_alert_wc()
    : gui_layout_widget_controller("VEZARI alert WC")
{
    reset_contents();
    v11_ui_builder builder(this, false);
    builder.begin_centered_window(translate_string("BE ADVISED"), std::string(), k_command_close,
        translate_string("Learn More"), k_command_learn_more, std::string(), -1, 70);
    builder.begin_vertical_scroller();
    builder.begin_vertical(3, 3, "Alert texts");
    builder.set_row_col_padding_and_gap(0.0f, 0.0f, 0.0f, 0.0f, 8.0f);
    for (int32_t id : { k_text_title, k_text_message, k_text_detail, k_text_plain_line, k_text_source_location })
        builder.add_text(id, k_text_style_body);
    builder.end_container();
    builder.end_container();
    builder.end_centered_window();
    builder.finish();
}

void vezari_alert_wc::set_contents(const alert_contents& contents)
{
    m_title = contents.title;
    m_message = contents.message;
    m_detail = contents.detail;
    m_plain_line = contents.plain_line;
    m_source_location = contents.source_location;
    m_link = contents.link;
    if (contents.button_label)
        m_label = cut_utf8(alert_button_label(*contents.button_label), label_limit);
}

void vezari_alert_wc::reset_contents()
{
    m_title = nullptr;
    m_message = nullptr;
    m_detail = nullptr;
    m_plain_line = nullptr;
    m_source_location = nullptr;
    m_link = nullptr;
    m_label = cut_utf8(translate_string("Understood"), label_limit);
}

void vezari_alert_wc::get_text(int32_t id, std::string& out)
{
    switch (id) {
    case k_text_label:
        out = m_label;
        break;
    case k_text_title:
        copy_if_set(m_title, out);
        break;
    case k_text_message:
        copy_if_set(m_message, out);
        break;
    case k_text_detail:
        copy_if_set(m_detail, out);
        break;
    case k_text_plain_line:
        copy_if_set(m_plain_line, out);
        break;
    case k_text_source_location:
        copy_if_set(m_source_location, out);
        break;
    default:
        break;
    }
}

float vezari_alert_wc::get_value(int32_t id)
{
    (void)id;
    return m_link ? 1.0f : 0.0f;
}

void vezari_alert_wc::execute(int32_t id)
{
    if (id == k_command_learn_more && m_link) {
        const std::string link = *m_link;
        if (const auto services = UTL_services<gui_shell_dialog_services>::get(); services->open_link)
            services->open_link(link);
        else
            (void)shell_open(link.c_str());
    }
    reset_contents();
    app_set_modal_dialog_done(true);
}

bool vezari_alert_wc::handle_key(int32_t character, int32_t key, uint32_t flags)
{
    (void)character;
    if ((flags & k_key_down_flag) == 0)
        return false;
    if (key != k_key_enter && key != k_key_escape && key != k_key_enter_2)
        return false;
    execute(k_command_close);
    return true;
}

// ---- The language dialog ----

vezari_language_wc::vezari_language_wc(const std::vector<int32_t>& languages)
    : gui_layout_widget_controller("VEZARI language WC")
{
    app_set_modal_dialog_done(false);
    v11_ui_builder builder(this, false);
    builder.begin_centered_window(
        "SELECT LANGUAGE", "Set Language", k_command_set_language, std::string(), 0, std::string(), -1, 70);
    builder.begin_uniform_row(3, "Language radio button columns");
    const size_t first_column = (languages.size() + 1) / 2;
    for (int32_t column = 0; column < 2; ++column) {
        builder.set_row_col_stretch(50.0f);
        builder.begin_vertical(3, 0, "Languages radio column");
        builder.set_row_col_padding_and_gap(0.0f, 0.0f, 0.0f, 0.0f, 4.0f);
        const size_t from = column == 0 ? 0 : first_column;
        const size_t to = column == 0 ? first_column : languages.size();
        for (size_t i = from; i < to; ++i)
            builder.add_radio_button(get_language_menu_name(languages[i]), languages[i], k_language_group,
                k_text_style_body, "focus_res_radio.png");
        builder.end_container();
    }
    builder.end_container();
    builder.end_centered_window();
    builder.finish();
}

void vezari_language_wc::get_text(int32_t id, std::string& out)
{
    (void)id;
    out.clear();
}

int32_t vezari_language_wc::get_selection(int32_t group_id)
{
    (void)group_id;
    return get_app_settings().language.load();
}

void vezari_language_wc::set_selection(int32_t group_id, int32_t option_id)
{
    (void)group_id;
    get_app_settings().language.store(std::clamp(option_id, 0, k_last_language));
}

void vezari_language_wc::execute(int32_t id)
{
    (void)id;
    app_set_modal_dialog_done(true);
}

// ---- Building and running ----

void create_alert_dialogs()
{
    if (!s_alert) {
        s_alert = new vezari_alert_wc;
        s_alert_language = get_current_language();
    }
    if (!s_language)
        s_language = new vezari_language_wc(get_available_languages());
}

vezari_alert_wc* gui_alert_dialog() { return s_alert; }
vezari_language_wc* gui_language_dialog() { return s_language; }

namespace {

// A dialog can be run when the shell says a user can answer it and there is a modal frame to draw it with.
bool can_run_modal(const gui_modal_services& services)
{
    return services.modal_loop_frame && gui_can_show_dialogs();
}

} // namespace

bool gui_run_modal_dialog(gui_widget_controller* dialog, gui_modal_restore restore)
{
    const auto services = UTL_services<gui_modal_services>::get();
    if (!dialog || !can_run_modal(*services))
        return false;
    // No frame is begun inside another: an open frame of the main window ends first and begins again after.
    const bool suspended = services->suspend_open_frame && services->suspend_open_frame();
    const int32_t saved_state = services->ui_state ? services->ui_state() : static_cast<int32_t>(ui_state::not_entered);
    if (services->set_ui_state)
        services->set_ui_state(gui_ui_state_modal_dialog, 0);
    app_set_modal_dialog_done(false);
    gui_widget_controller* saved_root = gui_get_root_controller();
    gui_set_root_controller(dialog, 1);
    {
        // What arrives for the screen below while the dialog is up is the run's (gui_modal.h).
        const gui_modal_run_scope run;
        while (!app_modal_dialog_done() && !gui_modal_quit_requested()) {
            gui_modal_loop_frame(1);
            if (services->command_line_per_frame)
                services->command_line_per_frame();
            // The modal frame holds the deferred calls back; the dialog's own turn runs them, as every modal run
            // does: a scripted click releases its button through one.
            gui_run_deferred_calls();
        }
    }
    if (restore == gui_modal_restore::restore) {
        if (services->set_ui_state)
            services->set_ui_state(saved_state, 0);
        app_set_modal_dialog_done(false);
        if (saved_root)
            gui_set_root_controller(saved_root, 0);
    }
    if (suspended && services->resume_frame)
        services->resume_frame();
    return true;
}

bool gui_run_alert_dialog(const alert_contents& contents, uint32_t type)
{
    if (!s_alert || !can_run_modal(*UTL_services<gui_modal_services>::get()))
        return false;
    // The dialog is built at start-up, before the chosen language is loaded, and its title and buttons are
    // translated then: after a change of language it is built again, unless it is on screen (an alert raised
    // while another is up, or one that ended the run and stays the root).
    if (s_alert_language != get_current_language() && gui_get_root_controller() != s_alert) {
        delete s_alert;
        s_alert = new vezari_alert_wc;
        s_alert_language = get_current_language();
    }
    s_alert->set_contents(contents);
    const bool shown
        = gui_run_modal_dialog(s_alert, type == alert_error_exit ? gui_modal_restore::keep : gui_modal_restore::restore);
    // A run ended by a quit request closes as the main button does: the references die with the caller.
    s_alert->reset_contents();
    return shown;
}

void run_language_picker() { (void)gui_run_modal_dialog(s_language, gui_modal_restore::restore); }

void gui_shell_dialogs_reset_for_tests()
{
    delete s_alert;
    s_alert = nullptr;
    delete s_language;
    s_language = nullptr;
}
