#pragma once
// The web update: brings an existing installation up to the newest build the lookup server offers, either the
// simulator with its scenery from the mirror servers, or the scenery alone from the content network (whose
// addresses are signed for the signed-in account). Its steps, in the order the main window lists them:
//
//   net_start                  welcome, with the check box that asks for beta builds as well ("_get_beta")
//   net_pick_dest              which installation, only when the wizard was made without one
//   any_identity_login         the account sign-in, only for a scenery update (content network)
//   any_get_install_info_net   the server list and the manifest, the beta build when asked for
//   any_checksum               the scan of the installation
//   net_check_disk             what the update downloads; passes on by itself when there is nothing to do
//   any_run_install            the update itself; a stopped update keeps the installation
//   net_done                   the outcome: "Fly Corvida Now", or the failure with the support button
//
// The wizard owns its steps. Main thread only, like every wizard.

#include "app/Installer-f/ins_common/ins_wizard.h"
#include "core/GUI/gui_binding.h"
#include "core/GUI/gui_widget_controller.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class any_checksum;
class any_get_install_info_net;
class any_identity_login;
class any_run_install;
class net_check_disk;
class net_done;
class net_pick_dest;
class net_start;

class net_update_wizard final : public wizard_collection {
public:
    // What is updated: the scope of the scan and install, the download source, and whether an account is needed.
    enum install_type : int32_t {
        update_simulator = 1, // simulator, scenery and optional files, from the mirror servers
        update_scenery = 2, // scenery and optional files, from the content network, after the sign-in
    };

    // path: the installation to update; empty lets the user pick one of the known installations. parent: the
    // step that started the wizard (Back from the first and the last step lead there), none at start-up.
    net_update_wizard(std::string path, wizard_func* parent, install_type type);
    ~net_update_wizard() override;

    const std::string& path() const { return m_path; }
    install_type type() const { return m_type; }

    // The steps, for their callers (none where the wizard has no such step).
    net_start* start() const { return m_start; }
    net_pick_dest* pick_dest() const { return m_pick_dest; }
    any_identity_login* sign_in() const { return m_sign_in; }
    any_get_install_info_net* install_info() const { return m_install_info; }
    any_checksum* checksum() const { return m_checksum; }
    net_check_disk* check_disk() const { return m_check_disk; }
    any_run_install* run_install() const { return m_run_install; }
    net_done* done() const { return m_done; }

private:
    std::string m_path;
    install_type m_type;
    net_start* m_start = nullptr; // all owned by the list
    net_pick_dest* m_pick_dest = nullptr;
    any_identity_login* m_sign_in = nullptr;
    any_get_install_info_net* m_install_info = nullptr;
    any_checksum* m_checksum = nullptr;
    net_check_disk* m_check_disk = nullptr;
    any_run_install* m_run_install = nullptr;
    net_done* m_done = nullptr;
};

// The welcome step. Without a path it chooses the installation the pick step starts from: the only known
// installation when exactly one is known (and it is neither under Steam's control nor below "Program Files",
// which the pick screen would question); otherwise it keeps ins_install_folder when that is a known
// installation and clears it when it is not.
class net_start final : public wizard_func {
public:
    net_start(wizard_container& container, const net_update_wizard& wizard);

    wizard_func* poll(wizard_display_state& state) override;
    // The welcome screen with the beta check box (ins_ui_net_start).
    std::unique_ptr<gui_widget_controller> build_screen_body() override;
    // Reads the registry of known installations afresh.
    wizard_func* enter() override;

    // The known installations as the last enter read them.
    const std::vector<std::string>& known_installs() const { return m_known; }

    // Where the known installations come from; read_known_installs unless a caller gives another.
    using known_installs_reader = std::function<void(std::vector<std::string>&)>;
    void set_known_installs_reader(known_installs_reader reader) { m_read_known = std::move(reader); }

private:
    const net_update_wizard* m_wizard; // not owned: the wizard owns the step
    std::vector<std::string> m_known;
    known_installs_reader m_read_known;
};

// Which installation: the destination screen edits ins_install_folder; Continue waits for a choice.
class net_pick_dest final : public wizard_func {
public:
    explicit net_pick_dest(wizard_container& container);

    wizard_func* poll(wizard_display_state& state) override;
    std::unique_ptr<gui_widget_controller> build_screen_body() override;
};

// The outcome. Without an error: "Finished updating ..." or "... is already up to date.", Continue quits and
// the choice "Fly Corvida Now" starts the simulator. With one: the failure and its technical text, the support
// button as the body, no start of the simulator. Leaving the step clears the wizard's error.
class net_done final : public wizard_func {
public:
    // run_step: the update whose outcome the step shows (not owned; the wizard owns both).
    net_done(wizard_container& container, const any_run_install* run_step);

    wizard_func* poll(wizard_display_state& state) override;
    // The support screen when the wizard holds an error, else none.
    std::unique_ptr<gui_widget_controller> build_screen_body() override;
    void leave() override;

private:
    const any_run_install* m_run_step; // not owned
};

// The welcome screen's body: the beta check box, which edits the beta-builds setting at once (the manifest step
// reads it, the shell saves it as "_get_beta"), and "Learn More", which opens the betas page of the lookup
// server in the system's browser.
class ins_ui_net_start final : public gui_layout_widget_controller {
public:
    static constexpr int32_t learn_more_id = 0;

    ins_ui_net_start();

    // Any command opens the betas page; a browser that cannot be started is not reported.
    void execute(int32_t id) override;
    bool is_enabled(int32_t id) override;

    // The check box's binding (owned by the screen).
    abstract_2_way_binding_provider* beta_choice() const { return m_beta_choice; }

private:
    abstract_2_way_binding_provider* m_beta_choice = nullptr;
};

// The betas page, below the lookup server (ins_lookup_url).
inline constexpr const char* ins_betas_page = "/_lookup_12_/installer_betas.html";
