#pragma once
// The network diagnostics window: a small popup in which the diagnostics run (network_diag.h) happens. It creates
// the report "Corvida Network Diagnostics.txt" on the desktop (it replaces an earlier one, or a link in its place,
// once it is complete), starts the run, shows a progress bar captioned with the run's status line, and polls the
// run once per frame. When the run has finished it closes itself, tells the user where the report was saved and
// opens the report with the desktop's viewer.
//
// The settings popup creates it and shows it (show_popup); the toolkit deletes it after it closed. Main thread
// only: everything here runs inside the GUI's per-frame pass, the run's requests and commands on their own
// threads.

#include "app/Installer-f/engine/network_diag.h"
#include "core/GUI/gui_popup.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class ui_window_network_diag final : public popup_widget_controller {
public:
    // The real run's checks.
    ui_window_network_diag();
    // The run with other commands (tests point them at stand-ins).
    explicit ui_window_network_diag(network_diag_options options);
    // Stops the run (waiting for its request and command) and then closes the report, which the run may still
    // have been writing.
    ~ui_window_network_diag() override;

    void build_main_content_area(v11_ui_builder& builder) override;
    // Polls the run; once it has finished: close, then open_report. Nothing more after that.
    void post_frame() override;
    // Id 0: the run's status line, the caption of the progress bar.
    void get_text(int32_t id, std::string& out) override;
    // The window's name, translated: the title the popup shows.
    std::string get_title() const override;
    // Closes the report and shows where it is, then opens it with the desktop's viewer; a report that could not
    // be created is only logged.
    void open_report();

    const std::string& report_path() const { return m_report_path; }

private:
    std::string m_report_path;
    network_diag_report_file m_report; // its stream is null when opening failed or once finished
    std::unique_ptr<network_diag> m_diag;
    bool m_finished = false;
};

// The report's file name, in the desktop folder.
inline constexpr const char* ui_network_diag_report_name = "Corvida Network Diagnostics.txt";
