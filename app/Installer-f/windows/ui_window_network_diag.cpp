#include "app/Installer-f/windows/ui_window_network_diag.h"

#include "core/GUI/gui_binding.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/debug/debug_log.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"
#include "core/types/translate.h"
#include "platform/shell_open.h"

namespace {

constexpr int32_t k_caption_id = 0;
constexpr int32_t k_intro_style = 3;
constexpr int32_t k_message_width = 450;
constexpr int32_t k_message_height = 300;

// The desktop folder; where the system names none that exists (no home folder, a desktop never made), the
// temporary folder serves, and the message names whichever was used.
std::string report_folder()
{
    std::string folder;
    get_special_folder(special_folder_desktop, folder);
    if (folder != special_folder_fallback && FILE_is_dir(folder))
        return folder;
    std::string temp;
    get_special_folder(special_folder_temp, temp);
    return temp.empty() ? folder : temp;
}

} // namespace

ui_window_network_diag::ui_window_network_diag()
    : ui_window_network_diag(network_diag_options {})
{
}

ui_window_network_diag::ui_window_network_diag(network_diag_options options)
    : popup_widget_controller("Network Diagnostics window", std::string(), UTL_postcard(), std::string(), UTL_postcard())
    , m_report_path(report_folder() + ui_network_diag_report_name)
{
    if (m_report.open(m_report_path) != 0)
        debug_log_printf(3, "INS", "Cannot open %s for writing", m_report_path.c_str());
    // A report that could not be opened: the run writes to the standard error stream.
    m_diag = std::make_unique<network_diag>(m_report.stream(), std::move(options));
    build_layout(false);
}

ui_window_network_diag::~ui_window_network_diag()
{
    // The run first: its request may still be writing its trace into the report.
    m_diag.reset();
    // A window closed before the run ended leaves an unfinished report: its place stays as it was.
}

void ui_window_network_diag::build_main_content_area(v11_ui_builder& builder)
{
    builder.begin_packer("Network Diagnostics outer container");
    builder.pack_top();
    builder.begin_vertical(3, 3, "Network Diagnostics body container");
    builder.add_label(translate_string("Running network diagnostics. This may take a while..."), k_intro_style);
    builder.set_text_alignment(1);
    builder.end_container();
    builder.pack_bottom();
    builder.begin_vertical(3, 3, "Progress bar");
    network_diag* diag = m_diag.get();
    builder.add_progress_bar(bind_ratio_function([diag] { return diag->progress(); }), k_caption_id);
    builder.end_container();
    builder.end_container();
}

void ui_window_network_diag::post_frame()
{
    popup_widget_controller::post_frame();
    if (m_finished || m_diag->poll())
        return;
    m_finished = true;
    close();
    open_report();
}

void ui_window_network_diag::get_text(int32_t id, std::string& out)
{
    if (id == k_caption_id) {
        out = m_diag->status_text();
        return;
    }
    popup_widget_controller::get_text(id, out);
}

std::string ui_window_network_diag::get_title() const { return translate_string(popup_widget_controller::get_title()); }

void ui_window_network_diag::open_report()
{
    if (!m_report.stream()) {
        debug_log_printf(2, "INS", "Network diagnostics file not created, cannot be opened");
        return;
    }
    if (m_report.finish() != 0) {
        debug_log_printf(2, "INS", "Network diagnostics file %s could not be written", m_report_path.c_str());
        return;
    }
    modal_popup_widget_controller::create(translate_string("NETWORK DIAGNOSTIC DATA HAS BEEN COLLECTED"),
        fill_placeholders_1(translate_string("Diagnostic report has been saved to:\n%1:path%"), m_report_path),
        UTL_postcard(), translate_string("OK"), k_message_width, k_message_height);
    // Whether the desktop has a viewer for it is the desktop's business: without one the message still says
    // where the report is.
    (void)shell_open(m_report_path.c_str());
}
