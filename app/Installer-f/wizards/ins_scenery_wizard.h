#pragma once
// add_remove_scenery_wizard: changes which scenery regions an existing installation holds. The steps, in order:
//
//   add_remove_scenery_standalone_start  the welcome (the wizard was given the installation's path), or
//   dvd_pick_scenery                     the choice of the installation (it was not)
//   any_identity_login                   the account sign-in, only when the scenery comes from the content network
//   any_get_install_info_net             the server list and the manifest of the final build
//   any_checksum                         which scenery files are on disk (existence only)
//   dvd_edit_scenery                     the world map: the regions to keep or install
//   any_run_install                      installs the selected regions' scenery and deletes the deselected ones'
//   dvd_done_scenery                     the outcome, with "Check for Updates" and "Run Corvida Now" on success
//
// The upgrade flag marks the flow that turns a demo installation into a full one: other texts, and after a
// successful run the flow goes straight on into an update of the installation. That update is a wizard of its
// own, built by the factory the creator hands in (the follow-up wizard); without one there is no follow-up.
//
// Main thread only.

#include "app/Installer-f/ins_common/ins_run_install_step.h"
#include "app/Installer-f/ins_common/ins_wizard.h"
#include "core/installer/ins_state.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// What the creator of the wizard hands in.
struct scenery_wizard_hooks {
    // Builds the update wizard of ins_install_folder that follows a successful run, with the given parent step.
    // Empty: no follow-up (no "Check for Updates").
    std::function<std::unique_ptr<wizard_collection>(wizard_func* parent_step)> make_update_wizard {};
    // Where the manifest and the scenery come from, asked once when the wizard is built and on every poll of the
    // install-information step. Empty: the DVD when a disc's manifest has been read, else the content network.
    std::function<install_method_type()> download_source {};
};

class add_remove_scenery_wizard;

// The welcome: writes the wizard's path into ins_install_folder on every frame.
class add_remove_scenery_standalone_start final : public wizard_func {
public:
    add_remove_scenery_standalone_start(add_remove_scenery_wizard& wizard, int32_t upgrade);
    wizard_func* poll(wizard_display_state& state) override;

private:
    add_remove_scenery_wizard& m_wizard;
    int32_t m_upgrade;
};

// The choice of the installation on the destination screen. Each entry forgets the server list, so that it is
// fetched again for the installation chosen.
class dvd_pick_scenery final : public wizard_func {
public:
    explicit dvd_pick_scenery(wizard_container& container);
    wizard_func* poll(wizard_display_state& state) override;
    std::unique_ptr<gui_widget_controller> build_screen_body() override;
    wizard_func* enter() override;

private:
    std::vector<std::string> m_known; // read on enter
};

// The world map. Each entry rescans the installed scenery and recomputes the totals; Continue stays disabled
// while the volume lacks room, and a very large download from the content network asks first.
class dvd_edit_scenery : public wizard_func {
public:
    explicit dvd_edit_scenery(wizard_container& container);
    wizard_func* poll(wizard_display_state& state) override;
    std::unique_ptr<gui_widget_controller> build_screen_body() override;
    wizard_func* enter() override;
    int32_t can_leave(wizard_leave_reason reason) override;

protected:
    // The map step of another wizard: its names, its status text and the disk-space panel's two messages, all
    // translated.
    struct map_texts {
        std::string short_name;
        std::string log_name;
        std::string status;
        std::string enough_space;
        std::string short_of_space;
    };
    dvd_edit_scenery(wizard_container& container, map_texts texts);

private:
    map_texts m_texts;
};

// Asked when the user presses Continue on the map: with the content network and a download of at least 30 GB
// (in kilobytes of 1024), the long-installation question; 0 when the user chose to change the selection.
int32_t confirm_large_scenery_install();

// The outcome. With the upgrade flag, a successful run goes on into the follow-up wizard at once.
class dvd_done_scenery final : public wizard_func {
public:
    dvd_done_scenery(add_remove_scenery_wizard& wizard, int32_t upgrade);
    ~dvd_done_scenery() override;
    wizard_func* poll(wizard_display_state& state) override;
    // The support button after a failure; none after a success.
    std::unique_ptr<gui_widget_controller> build_screen_body() override;
    wizard_func* enter() override;
    // Clears the wizard's error.
    void leave() override;

    wizard_collection* follow_up() const { return m_follow_up.get(); }

private:
    add_remove_scenery_wizard& m_wizard;
    int32_t m_upgrade;
    std::unique_ptr<wizard_collection> m_follow_up;
};

class add_remove_scenery_wizard final : public wizard_collection {
public:
    // path: the installation; empty lets the user pick it. upgrade: the demo becomes a full installation.
    add_remove_scenery_wizard(
        std::string path, int32_t upgrade, wizard_func* parent_step, scenery_wizard_hooks hooks = {});
    ~add_remove_scenery_wizard() override;

    const std::string& path() const { return m_path; }
    const scenery_wizard_hooks& hooks() const { return m_hooks; }
    install_method_type download_source() const;

    dvd_edit_scenery* edit_step() const { return m_edit; }
    dvd_done_scenery* done_step() const { return m_done; }
    // The run-install step, for its console and the tests.
    any_run_install* run_step() const { return m_run; }
    // The sign-in step, or none when the scenery does not come from the content network.
    wizard_func* sign_in_step() const { return m_sign_in; }

private:
    std::string m_path;
    scenery_wizard_hooks m_hooks;
    wizard_func* m_sign_in = nullptr;
    dvd_edit_scenery* m_edit = nullptr;
    any_run_install* m_run = nullptr;
    dvd_done_scenery* m_done = nullptr;
};
