/*
 * Checks the installer's process-wide state: its start values, the --os option, the copying of a
 * task error and the token shared between threads. The first test reads the globals as it finds
 * them, so it holds only while nothing earlier in the process has changed them. The tests that
 * change the target system or the token put a default back at the end.
 */
#include "core/installer/ins_state.h"
#include "core/types/command_line_options.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>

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
    // Matching is exact and case-sensitive: "lin" and "LINUX" both fall back to Windows, as does
    // an option without a value.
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
    // The macro records this file and line, which the copy is checked for below.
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

TEST(ins_state, the_auth_token_is_one_value_that_two_threads_share)
{
    // Long enough that a string copy is a heap copy: a read racing a write would tear or touch freed memory,
    // which the sanitizers report.
    const std::string first(300, 'a');
    const std::string second(500, 'b');
    ins_set_auth_token(first);
    constexpr int rounds = 20000;
    std::thread writer([&] {
        // Cycles through 300, 500 and 0 characters, so that successive stores differ in length.
        for (int i = 0; i < rounds; ++i)
            ins_set_auth_token(i % 3 == 2 ? std::string() : i % 3 == 1 ? second : first);
        // Fixes the final value whatever number of rounds is set.
        ins_set_auth_token(second);
    });
    int torn = 0;
    for (int i = 0; i < rounds; ++i) {
        const std::string seen = ins_auth_token();
        if (!seen.empty() && seen != first && seen != second)
            ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(ins_auth_token(), second) << "the last store wins";
    ins_set_auth_token("");
    EXPECT_EQ(ins_auth_token(), "");
}
