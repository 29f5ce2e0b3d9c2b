/*
 * Checks which language code the locale variables lead to and which Windows language identifier
 * follows from it. Each case holds LC_ALL, LC_MESSAGES and LANG in a locale_env for one scope and
 * then asks the platform functions. The cases change the environment within one process, so the
 * answers have to follow it from call to call.
 */
#include "platform/system_language.h"
#include "tools/testing/scoped_env.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Sets the three locale variables for one scope and restores them after.
class locale_env {
public:
    locale_env(const char* lc_all, const char* lc_messages, const char* lang)
    {
        // All three variables are set each time, so the locale of whoever runs the tests cannot
        // leak in. Null leaves a variable unset, which the cases keep apart from an empty value.
        m_env.set("LC_ALL", lc_all);
        m_env.set("LC_MESSAGES", lc_messages);
        m_env.set("LANG", lang);
    }

private:
    scoped_env m_env;
};

} // namespace

TEST(system_language, locale_variables_in_order)
{
    struct env_case {
        const char* name;
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        const char* want;
    };
    const env_case cases[] = {
        { "LC_ALL wins", "de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8", "de" },
        { "LC_MESSAGES before LANG", nullptr, "fr_FR.UTF-8", "ru_RU.UTF-8", "fr" },
        { "empty counts as unset", "", "", "uk_UA.UTF-8", "uk" },
        { "LANG alone, with modifier", nullptr, nullptr, "pt_PT.ISO-8859-15@euro", "pt" },
        { "C is English", "C", nullptr, "fr_FR.UTF-8", "en" },
        { "C.UTF-8 is English", nullptr, nullptr, "C.UTF-8", "en" },
        { "POSIX is English", "POSIX", nullptr, nullptr, "en" },
        { "nothing set is English", nullptr, nullptr, nullptr, "en" },
        { "a bare language", nullptr, nullptr, "nl", "nl" },
    };
    for (const env_case& c : cases) {
        SCOPED_TRACE(c.name);
        locale_env env(c.lc_all, c.lc_messages, c.lang);
        EXPECT_EQ(platform_ui_language_code(), c.want);
    }
}

TEST(system_language, windows_language_identifiers)
{
    {
        locale_env env(nullptr, nullptr, "fr_FR.UTF-8");
        // The low ten bits, 0x0C, are the primary language and the bits above them, here 1, the
        // sublanguage.
        EXPECT_EQ(platform_user_default_ui_language(), 0x040C); // French (France)
    }
    {
        locale_env env(nullptr, nullptr, "nl_NL.UTF-8");
        // The mask keeps the ten bits of the primary language, so the sublanguage is left open.
        EXPECT_EQ(platform_user_default_ui_language() & 0x3FF, 0x13);
    }
    {
        locale_env env(nullptr, nullptr, "tlh_XX.UTF-8"); // unknown to the table
        EXPECT_EQ(platform_user_default_ui_language(), 0);
    }
    EXPECT_EQ(platform_windows_primary_language("ko"), 0x12);
    EXPECT_EQ(platform_windows_primary_language("uk"), 0x22);
    EXPECT_EQ(platform_windows_primary_language(""), 0);
}
