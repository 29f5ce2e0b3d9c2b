#pragma once
// any_get_install_info_net: the step every web install, update and scenery change passes before anything is
// compared or downloaded. It fetches the lookup server's server list and the build's manifest (from the first
// mirror, or from the content network through an address signed for the signed-in account), reads them into
// the program-wide server_list and installer_directory and chooses the build. It has no screen body: its poll
// fills the main window's title, status, progress bar and detail line.
//
// The work is the install flow's manifest fetch (ins_install_flow.h), driven by one poll per frame; the
// transfers run on the HTTP client's thread and are only asked whether they are done. What is downloaded goes
// to a folder of the step's own inside the user's private temporary folder, removed again with the fetch.
//
// Failures end in the wizard's last step with the wizard's error set: the fetch's error with its text (the
// authorisation domain, 8, for server data that cannot be used: 9 for an unknown "--branch", the reader's result
// for a list or manifest that cannot be read). Cases with nothing to fetch from fail the same way, at once:
// - the content network without a signed-in account or token: "There is no logged in user" (20030);
// - mirrors and a server list without a SERVER entry: "Could not find the server over the network" (20011);
// - the DVD method with no manifest read from a disc.
// A server list or manifest of a newer format shows the installer-too-old alert once, which ends the program.
//
// Main thread only.

#include "app/Installer-f/ins_common/ins_wizard.h"
#include "core/installer/ins_state.h"

#include <functional>
#include <memory>
#include <string>

// The step's texts, translated by the wizard that builds it.
struct ins_install_info_texts {
    std::string title;
    std::string contacting; // while the server list is fetched and the manifest's address signed
    std::string server; // while the manifest is fetched; "%1:server name%" is the first mirror's name
    std::string checking; // the detail line meanwhile; "%1:progress%" is the whole percentage
};

class any_get_install_info_net final : public wizard_func {
public:
    // no_beta: always the final build (new installs, the demo and scenery changes); otherwise the beta build
    // when the user asked for betas (the "_get_beta" preference). method is asked on every poll.
    any_get_install_info_net(wizard_container& container, bool no_beta, ins_install_info_texts texts,
        std::function<install_method_type()> method);
    ~any_get_install_info_net() override;

    wizard_func* poll(wizard_display_state& state) override;
    // Passes itself over when the DVD or content-network method finds the manifest already read from a disc.
    wizard_func* enter() override;
    // Stops the fetch and drops whatever it downloaded.
    void leave() override;
    int32_t skip_on_back() override { return 1; }

    // Where the branch list and branch warnings go; the standard output unless set.
    void set_console(std::function<void(const std::string& text)> console) { m_console = std::move(console); }

    // Whether a fetch is running (from the first poll after enter to its end or leave).
    bool fetching() const { return m_worker != nullptr; }
    // While fetching: the folder the downloads go to, ending with '/'.
    std::string work_folder() const;

private:
    class download_directory;

    wizard_func* fail(err_code_t error);

    bool m_beta_allowed;
    ins_install_info_texts m_texts;
    std::function<install_method_type()> m_method;
    std::function<void(const std::string& text)> m_console;
    std::unique_ptr<download_directory> m_worker;
    bool m_told_too_old = false;
};

// The work folders of the step: platform_make_unique_folder names in the private temporary folder.
inline constexpr const char* ins_install_info_work_prefix = "install-info-";
// How old a work folder that no run holds must be before a sweep removes it (one made a moment ago may not be held
// yet).
inline constexpr int ins_work_folder_min_age_seconds = 60;
// At start-up: removes the step's work folders that earlier runs left behind (killed while fetching), those no
// living run holds; the number removed.
int ins_sweep_stale_work_folders();
