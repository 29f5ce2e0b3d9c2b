/*
 * Follows the user's choice of a parent folder and a name, judges the resulting location and
 * decides whether the wizard may go on. The screen edits m_choice in place and reports it through
 * receive, which raises the choice's changed flag; enter and a refused can_leave raise the same
 * flag. The next poll acts on it: ins_follow_install_choice yields a path result, and a usable
 * path leads on to scan_location, which fills m_scan. The status text, Continue and
 * location_refused are all derived from m_result and m_scan, so the two must describe the same
 * choice.
 */
#include "app/Installer-f/ins_common/ins_pick_install_step.h"

#include "app/Installer-f/engine/ins_checksum_scan.h"
#include "app/Installer-f/ins_common/ins_checksum_steps.h"
#include "app/Installer-f/engine/ins_install_run.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/ins_common/ins_ui_pick_install.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"
#include "core/installer/ins_state.h"
#include "core/installer/ins_totals.h"
#include "core/installer/installer_directory.h"
#include "core/installer/scenery_regions.h"
#include "core/types/translate.h"

#include <thread>

namespace {

// Takes a copy because path_to_native rewrites its argument in place; the caller's program-form
// path stays as it was.
std::string native(std::string path)
{
    path_to_native(path);
    return path;
}

} // namespace

ins_location_scan ins_scan_install_location(const ins_session& session)
{
    ins_location_scan scan;
    ins_install_run run(session, get_installer_directory());
    // Run and cursor live outside the loop, as successive polls carry on one scan. A status other
    // than finished or running counts as a failure, so the loop cannot spin on it.
    int32_t cursor = 0;
    for (;;) {
        float progress = 0;
        const int32_t status = ins_poll_checksum_scan(run, cursor, 0, progress);
        if (status == ins_scan_finished) {
            scan.finished = true;
            return scan;
        }
        if (status != ins_scan_running) {
            // The scan would go on past the failure, but the location already showed that it holds something the
            // installer cannot read; the stages are stopped and the choice is refused.
            (void)ins_stop_checksum_scan(run);
            scan.error = ins_get_scan_error(run, scan.item);
            return scan;
        }
        // The stages read and hash on their own threads; the poll never waits, so give them the core.
        std::this_thread::yield();
    }
}

std::string ins_location_scan_failure_text(const ins_location_scan& scan, const std::string& parent_folder)
{
    return fill_placeholders_3(translate_string("Corvida cannot be installed to the location \u201c%1:parent "
                                                "folder%\u201d because \u201c%2:file%\u201d could not be read "
                                                "there (%3:error%)."),
               native(parent_folder), native(scan.item), error_to_string(scan.error))
        + " " + translate_string("Please pick a new installation location.");
}

// The default name is read from m_texts because texts has been moved from by then; this relies on
// m_texts being declared before m_choice.
any_pick_install::any_pick_install(
    wizard_container& container, ins_pick_install_kind kind, ins_pick_install_texts texts)
    : wizard_func(container, translate_string("Pick Destination"), "Pick Installation")
    , m_kind(kind)
    , m_texts(std::move(texts))
    , m_choice { ins_default_install_parent(), m_texts.default_name, true }
    , m_live(m_choice)
{
    ins_register_installer_destination_command();
}

any_pick_install::~any_pick_install() = default;

wizard_func* any_pick_install::poll(wizard_display_state& state)
{
    state.title = fill_placeholders_1(
        translate_string("Pick Install Destination for %1:install%."), get_installer_directory().build_base);
    state.back_step = container().previous_step(this);
    state.next_step = container().next_step(this);

    const bool checked = ins_follow_install_choice(m_choice, ins_install_folder, m_result);
    if (m_choice.install_name.empty()) {
        state.next_step = wizard_step_none;
        state.status_text = m_texts.name_missing;
        return this;
    }
    if (checked) {
        // The old scan is dropped first, so a location that fails the path checks cannot pass on
        // the finished scan of the one before it.
        m_scan = {};
        if (m_result == path_ok)
            scan_location();
    }

    state.status_text = status_text();
    if (m_result != path_ok || !m_scan.finished)
        state.next_step = wizard_step_none;
    else if (m_kind == ins_pick_install_kind::demo && !ins_has_enough_disk_space(ins_install_folder))
        state.next_step = wizard_step_none;
    return this;
}

std::unique_ptr<gui_widget_controller> any_pick_install::build_screen_body()
{
    // The callback goes through a step reference instead of a bare this; when the reference yields
    // null, it answers that nothing is refused.
    return std::make_unique<ins_ui_pick_install>(
        m_choice, m_texts, UTL_postcard(this, 0, 0), [step = wizard_step_ref<any_pick_install>(this)] {
            const any_pick_install* pick = step.get();
            return pick && pick->location_refused();
        });
}

bool any_pick_install::location_refused() const
{
    if (m_choice.install_name.empty() || m_choice.changed)
        return false;
    return m_result != path_ok || !m_scan.finished;
}

void any_pick_install::scan_location()
{
    // The scope is set before the session is captured, since the scan works on the session's
    // scope: (1, 0, 0) for the demo, (1, 1, 1) for a full install. A failed scan returns before
    // the region selection and the totals are touched.
    const bool demo = m_kind == ins_pick_install_kind::demo;
    ins_set_install_scope(1, demo ? 0 : 1, demo ? 0 : 1);
    m_scan = ins_scan_install_location(ins_capture_session());
    if (!m_scan.finished) {
        debug_log_printf(3, "INS", "Scanning the install path %s failed at %s: %s\n", ins_install_folder.c_str(),
            m_scan.item.c_str(), error_to_string(m_scan.error).c_str());
        return;
    }
    ins_clear_region_selection();
    ins_scan_installed_scenery(1, ins_install_folder);
    ins_update_install_totals(ins_capture_session());
}

std::string any_pick_install::status_text() const
{
    // A path can pass its checks and still fail the scan; the path verdict alone would not explain
    // why Continue is off.
    if (m_result == path_ok && !m_scan.finished)
        return ins_location_scan_failure_text(m_scan, m_choice.parent_folder);
    return ins_install_path_status_text(m_result, m_choice.install_name, m_choice.parent_folder);
}

wizard_func* any_pick_install::enter()
{
    m_live.make_live();
    // Asked for on each entry, because the disk may have changed while another step was shown.
    m_choice.changed = true;
    return this;
}

int32_t any_pick_install::can_leave(wizard_leave_reason reason)
{
    if (reason != wizard_leave_forward)
        return 1;
    // The install goes where the checks passed and the installation folder names; anything else (a command
    // changed the choice since the last frame, a folder of that name appeared since the checks) is checked
    // first.
    const std::string path = ins_install_path_of(m_choice.parent_folder, m_choice.install_name);
    if (m_choice.install_name.empty() || m_choice.changed || path != ins_install_folder || m_result != path_ok
        || !m_scan.finished || FILE_is_dir(path)) {
        // Raising the flag makes the next poll repeat the checks, so a second press of Continue
        // meets a fresh verdict.
        m_choice.changed = true;
        return 0;
    }
    return 1;
}

void any_pick_install::receive(int32_t, intptr_t) { m_choice.changed = true; }
