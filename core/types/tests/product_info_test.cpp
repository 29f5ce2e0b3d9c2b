/*
 * Pins the identity texts and the folder names that the rest of the program reads through
 * get_product_info(). A new version, build hash or folder layout has to be matched here.
 */
#include "core/types/product_info.h"

#include <gtest/gtest.h>

TEST(product_info, identity_texts)
{
    const product_info* p = get_product_info();
    ASSERT_NE(p, nullptr);
    // Both calls must give the same address, so pointers taken at different times name one record.
    EXPECT_EQ(p, get_product_info());
    EXPECT_EQ(p->installer_version_string(1), "Corvida Installer 5.3.0-b1");
    EXPECT_EQ(p->installer_version_string(0),
        "Corvida Installer 5.3.0-b1 (e8e6bd4b004191947527af7c557cc19b059655a9)");
    EXPECT_EQ(p->name_version_full, "Corvida 12.4.0-r1-9195b878");
    EXPECT_EQ(p->name_version_short, "Corvida 12.4.0-r1");
    EXPECT_EQ(p->name_version_plain, "Corvida 12.4.0");
    EXPECT_EQ(p->numeric_version, 124008);
    EXPECT_EQ(installer_user_agent(), "Corvida Installer/12.4.0-r1");
    EXPECT_TRUE(p->base_folder.empty());
}

TEST(product_info, folders_end_with_a_slash_except_resource_prefixes)
{
    const product_info* p = get_product_info();
    const std::string* folders[] = { &p->aircraft_folder, &p->weapons_folder, &p->output_folder,
        &p->screenshots_folder, &p->custom_data_folder, &p->sounds_folder, &p->default_data_folder,
        &p->joystick_configs_folder, &p->keyboard_presets_folder, &p->situations_folder, &p->replays_folder,
        &p->fdr_files_folder, &p->fms_plans_folder, &p->logbooks_folder, &p->preferences_folder,
        &p->shader_cache_folder, &p->diagnostic_reports_folder, &p->store_folder, &p->log_archive_folder,
        &p->interactions_folder };
    for (const std::string* f : folders) {
        SCOPED_TRACE(*f);
        // This has to be the fatal ASSERT: back() on an empty string is undefined.
        ASSERT_FALSE(f->empty());
        EXPECT_EQ(f->back(), '/');
    }
    // Ends in a colon, since a file name follows it directly, as in RESOURCE:French.txt.
    EXPECT_EQ(p->resource_prefix_2, "RESOURCE:");
    EXPECT_EQ(p->preferences_folder, "Output/preferences/");
}
