#include "core/installer/ins_state.h"

#include "core/types/command_line_options.h"

#include <gtest/gtest.h>

TEST(ins_state, start_values)
{
    EXPECT_EQ(ins_current_disk, -2);
    EXPECT_EQ(ins_target_os, ins_os_windows);
    EXPECT_EQ(ins_server_index, 0);
    EXPECT_EQ(ins_analytics_permission, 0);
    EXPECT_TRUE(ins_install_folder.empty());
    ins_task_error fresh;
    EXPECT_TRUE(fresh.error.ok());
    EXPECT_TRUE(fresh.item.empty());
}

TEST(ins_state, os_option_matches_exact_three_letter_codes)
{
    struct os_case { const char* line; int32_t want; };
    const os_case cases[] = {
        { "", ins_os_windows },
        { "--os=ALL", ins_os_all },
        { "--os=APL", ins_os_mac },
        { "--os=VUR", ins_os_windows },
        { "--os=LIN", ins_os_linux },
        { "--os=lin", ins_os_windows },
        { "--os=LINUX", ins_os_windows },
        { "--os", ins_os_windows },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        get_command_line_options().clear();
        get_command_line_options().parse_only(c.line);
        ins_apply_os_option();
        EXPECT_EQ(ins_target_os, c.want);
    }
    get_command_line_options().clear();
    ins_apply_os_option();
}

TEST(ins_state, task_error_copies_every_field)
{
    ins_task_error a;
    INS_TASK_FAIL(a, err_from_http(404), "http://127.0.0.1/x.zip", ins_task_error::stage_download);
    ins_task_error b = a;
    EXPECT_TRUE(b.failed());
    EXPECT_EQ(b.error.domain(), err_domain_http);
    EXPECT_EQ(b.error.value(), 404);
    EXPECT_EQ(b.item, "http://127.0.0.1/x.zip");
    EXPECT_EQ(b.stage, 1u);
    EXPECT_NE(b.source_file.find("ins_state_test.cpp"), std::string::npos);
    EXPECT_GT(b.source_line, 0u);
}
