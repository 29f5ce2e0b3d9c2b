#pragma once
// What the run-install step's tests and the whole-wizard tests share: a stand-in serving one small build through
// two mirrors, the frame clock, the program-wide install state put back after each test, the modal dialogs
// answered by a chosen button, and the check of an installation against the manifest.

#include "app/Installer-f/ins_common/ins_dialogs.h"
#include "app/Installer-f/ins_common/ins_wizard.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "core/GUI/gui_modal.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/debug/app_settings.h"
#include "core/http/UTL_http.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_state.h"
#include "core/installer/installer_directory.h"
#include "core/installer/server_list.h"
#include "core/types/UTL_services.h"
#include "core/types/command_line_options.h"
#include "core/types/digest.h"
#include "core/ui/ktim.h"
#include "tools/standin_build.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"
#include "tools/tests/standin_test_support.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace run_install_testing {

using file_map = std::map<std::string, std::string>;

// A few small files in three packings: a zipped folder, a raw file and zipped single files.
inline const std::map<std::string, std::string>& build_files()
{
    static const std::map<std::string, std::string> files = {
        { "Corvida 12.bin", random_bytes(6000, 61) },
        { "Aircraft/Glider/Glider.acf", random_bytes(4000, 62) },
        { "Aircraft/Glider/livery.txt", "livery" },
        { "Read Me.txt", "read me" },
    };
    return files;
}

// Three builds of the product: 200 replaces the program and the read-me, adds a jet and drops a file; 300 (the
// beta) changes them again and drops the livery, which an update to 200 must still keep.
inline const file_map& update_build(int32_t build)
{
    static const std::map<int32_t, file_map> builds = {
        { 100,
            { { "Corvida 12.bin", random_bytes(6000, 71) }, { "Aircraft/Glider/Glider.acf", random_bytes(4000, 72) },
                { "Aircraft/Glider/livery.txt", "livery" }, { "Read Me.txt", "read me, build 100" },
                { "Resources/retired.txt", "dropped in build 200" } } },
        { 200,
            { { "Corvida 12.bin", random_bytes(6000, 73) }, { "Aircraft/Glider/Glider.acf", random_bytes(4000, 72) },
                { "Aircraft/Glider/livery.txt", "livery" }, { "Aircraft/Jet/Jet.acf", random_bytes(3000, 74) },
                { "Read Me.txt", "read me, build 200" } } },
        { 300,
            { { "Corvida 12.bin", random_bytes(6000, 75) }, { "Aircraft/Glider/Glider.acf", random_bytes(4000, 72) },
                { "Aircraft/Jet/Jet.acf", random_bytes(3000, 74) }, { "Read Me.txt", "read me, build 300" } } },
    };
    return builds.at(build);
}

// Two scenery files: one of a tile of the first region (Eastern United States), one of a tile of Western Europe.
constexpr int32_t region_east_us = 0;
constexpr int32_t region_west_europe = 9;
inline const std::string us_file = "Global Scenery/Corvida 12 Global Scenery/Earth nav data/+40-080/+45-075.dsf";
inline const std::string europe_file = "Global Scenery/Corvida 12 Global Scenery/Earth nav data/+40+000/+45+005.dsf";

inline const std::map<std::string, std::string>& scenery_files()
{
    static const std::map<std::string, std::string> files = {
        { us_file, random_bytes(3000, 71) },
        { europe_file, random_bytes(3000, 72) },
    };
    return files;
}

// The frame clock, always forward, as a frame loop moves it (by seconds, a frame of 20 ms unless given).
inline void next_frame(double seconds = 0.02)
{
    static double clock = 600000.0;
    clock += seconds;
    get_ktim().update_at(clock);
}

struct options_scope {
    explicit options_scope(const std::string& line)
    {
        get_command_line_options().clear();
        get_command_line_options().parse_only(line.c_str());
    }
    ~options_scope() { get_command_line_options().clear(); }
};

// Every modal dialog shown meanwhile is answered by the command (ins_abort_command_abort or _continue), as a
// user pressing that button in its first frame.
class dialog_answers {
public:
    explicit dialog_answers(int32_t command)
        : m_services(gui_modal_services {
            .modal_loop_frame =
                [this, command](int32_t) {
                    ++m_shown;
                    if (auto* dialog = dynamic_cast<gui_synchronous_widget_controller*>(gui_get_root_controller()))
                        dialog->execute(command);
                },
            .can_show_dialogs = [] { return true; },
        })
    {
    }
    int32_t shown() const { return m_shown; }

private:
    int32_t m_shown = 0;
    UTL_scoped_services<gui_modal_services> m_services;
};

// The stand-in and the program-wide state around a test; Base is the test fixture it extends (a window test's
// SetUp and TearDown run around this one's).
template <class Base> class run_install_base : public Base {
protected:
    static void SetUpTestSuite() { UTL_http_init(); }

    void SetUp() override
    {
        Base::SetUp();
        if (Base::HasFatalFailure())
            return;
        standin_build_result result;
        const std::vector<standin_pack_rule> rules { { "Aircraft/", standin_packing::zip_folder },
            { "Read Me.txt", standin_packing::raw } };
        ASSERT_TRUE(standin_make_single_build(tree.path(), build_files(), root.path(), rules, result).ok());
        ASSERT_TRUE(standin.ok());
        UTL_http_service_settings settings = UTL_http_default_service_settings();
        settings.lookup_server = standin->http_base();
        UTL_http_set_service_settings(settings);
        UTL_http_set_proxy("");
        get_app_settings().language.store(0);
        ins_analytics_permission = 1;
        ins_scope = ins_install_scope {};
        ins_current_disk = -1;
    }

    void TearDown() override
    {
        UTL_http_set_service_settings(UTL_http_default_service_settings());
        get_installer_directory().clear();
        get_installer_directory().selected_build = 0;
        get_server_list() = {};
        ins_install_folder.clear();
        ins_current_disk = -2;
        ins_server_index = 0;
        ins_analytics_permission = 0;
        ins_scope = ins_install_scope {};
        Base::TearDown();
    }

    static std::string mirror_path(int mirror, const std::string& file)
    {
        return "/mirrors/m" + std::to_string(mirror) + "/" + standin_build_folder_name(100) + "/" + file;
    }

    // A rule on both mirrors.
    void add_mirror_fault(const std::string& file, standin_fault fault)
    {
        for (int mirror : { 1, 2 }) {
            fault.path = mirror_path(mirror, file);
            ASSERT_TRUE(standin->add_fault(fault).ok());
        }
    }

    // The three builds of update_build on the mirrors (made from the trees), 200 the final build and 300 the beta;
    // the manifest (from the newest build) knows all three.
    void serve_update_builds(std::map<int32_t, test_folder>& trees)
    {
        standin_build_options options;
        options.root = root.path();
        for (int32_t build : { 100, 200, 300 }) {
            write_tree(trees[build].path(), update_build(build));
            options.builds.push_back({ build, trees[build].path() });
        }
        options.rules = { { "Aircraft/", standin_packing::zip_folder }, { "Read Me.txt", standin_packing::raw } };
        standin_build_result result;
        ASSERT_TRUE(standin_make_builds(options, &result).ok());

        standin_server_list_spec spec;
        spec.final_folder = standin_build_folder_name(300);
        spec.beta_folder = spec.final_folder;
        spec.final_version = 200;
        spec.beta_version = 300;
        std::string text = standin_server_list_text(spec);
        const std::string final_line = "FINAL " + spec.final_folder + "\n";
        text.replace(text.find(final_line), final_line.size(), "FINAL " + standin_build_folder_name(200) + "\n");
        standin->set_server_list_text(text);
    }

    // An installation of the build.
    static void install_build(const test_folder& installation, int32_t build)
    {
        for (const auto& [path, bytes] : update_build(build))
            installation.write(path, bytes);
    }

    // Exactly the build's files, byte for byte; every file of the other builds is gone.
    static void expect_installation_is(const test_folder& installation, int32_t build)
    {
        const file_map& files = update_build(build);
        for (const auto& [path, bytes] : files)
            EXPECT_TRUE(read_whole_file(installation.path() + path) == bytes) << path;
        for (int32_t other : { 100, 200, 300 })
            for (const auto& entry : update_build(other))
                if (!files.count(entry.first)) {
                    EXPECT_FALSE(installation.exists(entry.first)) << entry.first;
                }
    }

    // Every file of the manifest's selected build is in the folder with the manifest's MD5.
    static void expect_installation_matches(const std::string& folder)
    {
        const installer_directory& dir = get_installer_directory();
        ASSERT_EQ(dir.groups.size(), build_files().size());
        for (size_t i = 0; i < dir.groups.size(); ++i) {
            const ins_file_record& record = dir.file_for_selected_build(i);
            const std::string bytes = read_whole_file(folder + record.path);
            EXPECT_TRUE(record.signature == md5_hex(bytes)) << record.path;
        }
    }

    // The user's registry of installations is no test's to change.
    options_scope options { "--no_known_installs" };
    temp_folder tree, root;
    running_standin standin { root.path() };
    log_scope log;
};

using run_install_test = run_install_base<::testing::Test>;

} // namespace run_install_testing
