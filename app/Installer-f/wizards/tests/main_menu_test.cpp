// The two main menus driven through the wizard driver as the main window drives them: what each menu shows, the
// way into each sub-wizard and Back out of it, and the existing-installation menu following a disc that arrives.
// The optical drives are folders of the test's folder; no known installation is read.

#include "app/Installer-f/wizards/ins_demo_install_wizard.h"
#include "app/Installer-f/ins_common/ins_eula_step.h"
#include "app/Installer-f/wizards/ins_full_install_wizard.h"
#include "app/Installer-f/wizards/ins_main_menu_wizard.h"
#include "app/Installer-f/ins_common/ins_pick_install_step.h"
#include "app/Installer-f/wizards/ins_run_sim_wizard.h"
#include "app/Installer-f/wizards/ins_scenery_wizard.h"
#include "app/Installer-f/ins_common/ins_step_services.h"
#include "app/Installer-f/wizards/ins_update_wizard.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "app/Installer-f/ins_common/tests/run_install_fixture.h"
#include "core/installer/dvd_scan.h"
#include "core/installer/ins_state.h"
#include "core/installer/installer_directory.h"
#include "core/installer/scenery_regions.h"
#include "core/types/UTL_services.h"
#include "core/ui/device_events.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace rit = run_install_testing;

class main_menu_test : public ::testing::Test {
protected:
    main_menu_test()
    {
        m_folder.write("tmp/.keep", "");
        m_folder.write("data/.keep", "");
        // The disc's manifest is unpacked, and the account's store looked for, below the test's folder.
        m_env.set("TMPDIR", (m_folder / "tmp").c_str());
        m_env.set("XDG_DATA_HOME", (m_folder / "data").c_str());
        get_installer_directory().clear();
        ins_forget_dvd_state();
        app_media_arrived_flag().store(0);
    }
    ~main_menu_test() override
    {
        get_installer_directory().clear();
        ins_mark_available_scenery();
        ins_forget_dvd_state();
        ins_dvd_marker_path().clear();
        ins_current_disk = -2;
        ins_install_folder.clear();
        app_media_arrived_flag().store(0);
    }

    // One drive, empty or holding a product DVD whose marker names the build folder.
    void set_drive(bool product_dvd)
    {
        m_folder.write("sr0/.keep", "");
        std::filesystem::remove(m_folder / "sr0/dvd_version.txt");
        if (product_dvd) {
            m_folder.write("sr0/dvd_version.txt", "I\n1200 Version\nDVD\nVERSION build_1\n");
            m_folder.write("sr0/build_1/directory.txt.zip",
                to_text(zip_bytes(
                    { { "directory.txt", "I\n1100 Version\nINSTALLER\nFILE 8 1 3 10 3 10 1 1 s scenery/a.scn\n" } })));
        }
        m_roots = { m_folder / "sr0/" };
    }

    int scans = 0; // drive-list reads: one per rescan

private:
    test_folder m_folder;
    scoped_env m_env;
    rit::options_scope m_options { "--no_known_installs" };
    std::vector<std::string> m_roots;
    UTL_scoped_services<dvd_scan_services> m_drives { { .drive_roots = [this] {
        ++scans;
        return m_roots;
    } } };
};

std::vector<std::string> labels(const wizard_driver& driver) { return driver.display_state().choice_labels; }

} // namespace

TEST_F(main_menu_test, each_menu_offers_its_choices_without_back_or_continue)
{
    {
        main_menu_brand_new_wizard menu;
        wizard_driver driver(menu, {});
        ASSERT_EQ(driver.current_step(), menu.menu());
        driver.update_frame();
        EXPECT_EQ(driver.display_state().title, "Corvida 12 Installer");
        EXPECT_EQ(driver.display_state().status_text,
            "Welcome to Corvida 12. This installer will guide you through the process of installing Corvida.\n\n"
            "What would you like to install?");
        EXPECT_EQ(labels(driver),
            (std::vector<std::string> { "Install a Free Demo of Corvida", "Install an Corvida Product Purchase" }));
        EXPECT_EQ(driver.display_state().choice_steps,
            (std::vector<wizard_func*> { menu.demo_install()->first_step(), menu.full_install()->first_step() }));
        EXPECT_FALSE(driver.back_enabled());
        EXPECT_FALSE(driver.continue_enabled());
        EXPECT_TRUE(driver.settings_shown());
        EXPECT_EQ(menu.menu()->short_name(), "Welcome");
    }
    {
        main_menu_existing_install_wizard menu;
        wizard_driver driver(menu, {});
        driver.update_frame();
        EXPECT_EQ(driver.display_state().title, "Corvida 12 Installer/Updater");
        EXPECT_EQ(driver.display_state().status_text,
            "You already have Corvida 12 installed on this computer. What would you like to do?");
        EXPECT_EQ(labels(driver),
            (std::vector<std::string> { "Run Corvida Now", "Add or Remove Scenery", "Update Corvida",
                "Update Scenery Online", "Install a Second Copy of Corvida" }));
        EXPECT_EQ(driver.display_state().choice_steps,
            (std::vector<wizard_func*> { menu.run_sim()->first_step(), menu.scenery()->first_step(),
                menu.update_simulator()->first_step(), menu.update_scenery()->first_step(),
                menu.second_copy()->first_step() }));
        EXPECT_FALSE(driver.back_enabled());
        EXPECT_FALSE(driver.continue_enabled());
        EXPECT_TRUE(driver.settings_shown());
        EXPECT_EQ(menu.update_simulator()->type(), net_update_wizard::update_simulator);
        EXPECT_EQ(menu.update_scenery()->type(), net_update_wizard::update_scenery);
        EXPECT_EQ(menu.update_simulator()->path(), "");
        EXPECT_EQ(menu.scenery()->path(), "");

        // After a scenery change comes an update of the simulator in the installation just changed.
        ins_install_folder = "/home/pilot/Corvida 12/";
        const std::unique_ptr<wizard_collection> follow_up = menu.scenery()->hooks().make_update_wizard(menu.menu());
        const auto* update = dynamic_cast<const net_update_wizard*>(follow_up.get());
        ASSERT_NE(update, nullptr);
        EXPECT_EQ(update->path(), "/home/pilot/Corvida 12/");
        EXPECT_EQ(update->type(), net_update_wizard::update_simulator);
        EXPECT_EQ(follow_up->parent_step(), menu.menu());
    }
}

TEST_F(main_menu_test, building_the_menus_and_their_install_wizards_leaves_the_analytics_permission)
{
    // Both menus build install wizards with a licence step at start-up; the permission the user has stands for
    // every flow until the user gives another with the licence's Continue (an update from the menu shows none).
    const int32_t saved = ins_analytics_permission;
    for (const int32_t permission : { 0, 1 }) {
        SCOPED_TRACE(permission);
        ins_analytics_permission = permission;
        {
            main_menu_brand_new_wizard menu;
            EXPECT_EQ(ins_analytics_permission, permission);
        }
        main_menu_existing_install_wizard menu;
        EXPECT_EQ(ins_analytics_permission, permission);
        wizard_driver driver(menu, {});
        driver.update_frame();
        driver.press_choice(2); // "Update Corvida"
        EXPECT_EQ(driver.current_step(), menu.update_simulator()->first_step());
        EXPECT_EQ(ins_analytics_permission, permission);
    }
    ins_analytics_permission = saved;
}

TEST_F(main_menu_test, a_choice_enters_its_wizard_and_back_returns_to_the_menu)
{
    // With a product DVD read the full installs need no sign-in, and their manifest step passes itself over: they
    // open on the destination.
    set_drive(true);
    ins_rescan_dvd();
    ASSERT_EQ(get_installer_directory().source_mode, install_method_dvd);
    main_menu_brand_new_wizard brand_new;
    main_menu_existing_install_wizard existing;
    const struct {
        const char* name;
        wizard_collection& menu;
        size_t choice;
        wizard_collection& sub_wizard;
        wizard_func* shown; // the step the choice shows
    } cases[] = {
        { "demo", brand_new, 0, *brand_new.demo_install(), brand_new.demo_install()->first_step() },
        { "purchase", brand_new, 1, *brand_new.full_install(), brand_new.full_install()->pick() },
        { "run", existing, 0, *existing.run_sim(), existing.run_sim()->first_step() },
        { "scenery", existing, 1, *existing.scenery(), existing.scenery()->first_step() },
        { "update", existing, 2, *existing.update_simulator(), existing.update_simulator()->first_step() },
        { "update scenery", existing, 3, *existing.update_scenery(), existing.update_scenery()->first_step() },
        { "second copy", existing, 4, *existing.second_copy(), existing.second_copy()->pick() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.sub_wizard.parent_step(), c.menu.first_step());
        wizard_driver driver(c.menu, {});
        // Twice: the sub-wizards live on, and choosing one again enters it again.
        for (int round = 0; round < 2; ++round) {
            driver.update_frame();
            driver.press_choice(c.choice);
            ASSERT_EQ(driver.current_step(), c.shown);
            driver.update_frame();
            ASSERT_TRUE(driver.back_enabled());
            driver.press_back();
            EXPECT_EQ(driver.current_step(), c.menu.first_step());
        }
    }
}

TEST_F(main_menu_test, a_disc_that_arrives_empties_the_manifest_and_the_drives_are_read_afresh)
{
    // The existing-installation menu and the full install's welcome follow the drives alike.
    main_menu_existing_install_wizard menu;
    full_install_wizard full(nullptr, 0, { .download_source = [] { return install_method_mirrors; } });
    wizard_collection* hosts[] = { &menu, &full };
    for (wizard_collection* host : hosts) {
        SCOPED_TRACE(host->first_step()->log_name());
        get_installer_directory().clear();
        ins_forget_dvd_state();
        set_drive(false);
        wizard_driver driver(*host, {});
        installer_directory& dir = get_installer_directory();

        // Nothing read: every frame looks again.
        scans = 0;
        driver.update_frame();
        driver.update_frame();
        EXPECT_EQ(scans, 2);
        EXPECT_EQ(dir.source_mode, 0);

        // A product DVD arrives and the shell reports it: the next frame reads it, and takes the report.
        set_drive(true);
        app_media_arrived_flag().store(1);
        driver.update_frame();
        EXPECT_EQ(app_media_arrived_flag().load(), 0);
        EXPECT_EQ(dir.source_mode, install_method_dvd);
        EXPECT_EQ(dir.header_version, 1100);
        EXPECT_FALSE(dir.dvd_root.empty());

        // Read: no more looks without a report.
        scans = 0;
        driver.update_frame();
        EXPECT_EQ(scans, 0);

        // The disc is swapped for an empty one: the manifest of the old one is forgotten.
        set_drive(false);
        app_media_arrived_flag().store(1);
        driver.update_frame();
        EXPECT_EQ(scans, 1);
        EXPECT_EQ(app_media_arrived_flag().load(), 0);
        EXPECT_EQ(dir.source_mode, 0);
        EXPECT_EQ(dir.header_version, 0);
        EXPECT_TRUE(dir.dvd_root.empty());
        EXPECT_TRUE(dir.groups.empty());
    }
}
