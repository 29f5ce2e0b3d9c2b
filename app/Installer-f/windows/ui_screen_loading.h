#pragma once
// The screen shown while the shell starts: a full-window background picture with, at the bottom, the
// installer's name and version, a status line and a progress bar. The shell's start-up creates it on its first
// progress report (show_init_progress, ins_init_progress.h) and keeps it for the rest of the run; the message
// lines and tip texts the shell hands it are kept and not shown.
//
// Main thread only.

#include "core/GUI/gui_widget_controller.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class ui_screen_loading final : public gui_layout_widget_controller {
public:
    // Text ids: the banner and the status line.
    static constexpr int32_t banner_text_id = 20;
    static constexpr int32_t status_text_id = 21;
    // The switcher's id and the page it always shows.
    static constexpr int32_t switcher_id = 7;
    static constexpr int32_t page_id = 8;

    // The shell passes false (the flag selects nothing else in this program). Status empty, progress 0, no lines,
    // four empty tips.
    explicit ui_screen_loading(bool flag);

    // The status line and the progress fraction (shown unchanged: clamping is the caller's).
    void set_status(const std::string& text, float progress);
    void set_lines(const std::vector<std::string>& lines);
    void set_tip(const std::array<std::string, 4>& tips);

    const std::string& status() const { return m_status; }
    float progress() const { return m_progress; }
    const std::vector<std::string>& lines() const { return m_lines; }
    const std::array<std::string, 4>& tips() const { return m_tips; }

    // 20: the installer's banner without the build's commit; 21: the status line; others unchanged.
    void get_text(int32_t id, std::string& out) override;
    // 7 gives 8 (the switcher's page); every other id 0.
    float get_value(int32_t id) override;

private:
    std::string m_status;
    float m_progress = 0.0f;
    std::vector<std::string> m_lines;
    std::array<std::string, 4> m_tips;
};

// The background picture's skin image name.
const std::string& ui_screen_loading_background();
