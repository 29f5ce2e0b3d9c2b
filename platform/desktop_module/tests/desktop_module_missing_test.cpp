// The loader in a program whose folder holds no desktop module (this test program's build folder): no dialog, the
// answers of a machine without a display, and the loader's reason in the log. The real module is opened by the
// test beside the installer (app/Installer-f/programs/tests/desktop_module_test.cpp).

#include "core/types/UTL_services.h"
#include "platform/desktop_module/desktop_module.h"
#include "platform/desktop_module/credentials_texts.h"
#include "platform/file_system.h"
#include "tools/testing/scoped_env.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct logged_line {
    int level;
    std::string category;
    std::string text;
};

// A stand-in module's table: what reaches it through the loader's dialog calls.
struct seen_calls {
    std::string caption, text, title, message, start, cancel, select;
    int boxes = 0;
    int choosers = 0;
    // The password prompt's.
    std::vector<std::string> prompt_texts;
    size_t user_size = 0, password_size = 0;
    bool buffers_clean = false;
    int prompts = 0;
    const char* typed_user = nullptr; // null: the user cancels
    const char* typed_password = nullptr;
};
seen_calls s_seen;

bool stand_in_message_box(const char* caption, const char* text)
{
    ++s_seen.boxes;
    s_seen.caption = caption;
    s_seen.text = text;
    return true;
}

char* stand_in_choose_folder(
    const char* title, const char* message, const char* start, const char* cancel, const char* select)
{
    ++s_seen.choosers;
    s_seen.title = title;
    s_seen.message = message;
    s_seen.start = start;
    s_seen.cancel = cancel;
    s_seen.select = select;
    return strdup("/chosen/");
}

browser_host* stand_in_browser_host(const browser_host_options&) { return nullptr; }

bool stand_in_prompt_credentials(browser_host* parent, const credentials_dialog_texts& texts, char* user,
    size_t user_size, char* password, size_t password_size)
{
    ++s_seen.prompts;
    s_seen.prompt_texts = { parent ? "parent" : "no parent", texts.caption, texts.message, texts.user_label,
        texts.password_label, texts.ok_label, texts.cancel_label };
    s_seen.user_size = user_size;
    s_seen.password_size = password_size;
    s_seen.buffers_clean = std::all_of(user, user + user_size, [](char c) { return c == 0; })
        && std::all_of(password, password + password_size, [](char c) { return c == 0; });
    if (!s_seen.typed_user)
        return false;
    std::strcpy(user, s_seen.typed_user);
    std::strcpy(password, s_seen.typed_password);
    return true;
}

} // namespace

TEST(desktop_module, missing_beside_the_program_leaves_the_answers_of_a_machine_without_a_display)
{
    std::vector<logged_line> lines;
    UTL_scoped_services<desktop_module_services> log({ .log = [&](int level, const char* category, const char* text) {
        lines.push_back({ level, category, text });
    } });
    scoped_env env;

    // The module's place: this program's folder, by its absolute path.
    const std::string program = platform_executable_file();
    const std::string path = desktop_module_path();
    ASSERT_FALSE(program.empty());
    EXPECT_EQ(path, program.substr(0, program.rfind('/') + 1) + "libcorvida_desktop_gtk.so");

    // Without a display the module is not even looked for.
    env.set("DISPLAY", nullptr);
    EXPECT_FALSE(desktop_message_box("Ombrane Message", "nobody is there"));
    EXPECT_EQ(desktop_choose_folder("Choose", "Pick one.", "/tmp"), nullptr);
    std::string user = "kept", password = "kept";
    EXPECT_FALSE(desktop_prompt_credentials(nullptr, "http://127.0.0.1:1/private", user, password));
    EXPECT_EQ(desktop_module_error(), "");
    EXPECT_TRUE(lines.empty());

    // With one named, the module is looked for once, missing, and the loader's reason is logged once; the dialogs
    // answer as without a display.
    env.set("DISPLAY", ":7");
    EXPECT_FALSE(desktop_message_box("Ombrane Message", "text for the console"));
    EXPECT_EQ(desktop_choose_folder("Choose", "Pick one.", "/tmp"), nullptr);
    EXPECT_FALSE(desktop_prompt_credentials(nullptr, "http://127.0.0.1:1/private", user, password));
    EXPECT_EQ(user, "kept"); // nothing was answered
    EXPECT_EQ(password, "kept");
    EXPECT_EQ(desktop_module(), nullptr);
    const std::string error = desktop_module_error();
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].category, "SYS");
    EXPECT_NE(lines[0].text.find(error), std::string::npos) << lines[0].text;
}

TEST(desktop_module, a_table_put_in_place_serves_the_dialogs_with_the_translated_buttons)
{
    const desktop_module_table table {
        .version = desktop_module_version,
        .size = sizeof(desktop_module_table),
        .message_box = &stand_in_message_box,
        .choose_folder = &stand_in_choose_folder,
        .create_browser_host = &stand_in_browser_host,
        .prompt_credentials = &stand_in_prompt_credentials,
    };
    EXPECT_EQ(desktop_module_use(&table), nullptr);
    scoped_env env;
    env.set("DISPLAY", ":7");
    EXPECT_EQ(desktop_module(), &table);

    EXPECT_TRUE(desktop_message_box("Ombrane Message", "100% <done>"));
    EXPECT_EQ(s_seen.caption, "Ombrane Message");
    EXPECT_EQ(s_seen.text, "100% <done>");
    char* chosen = desktop_choose_folder("Choose the destination", "Pick a folder for the simulator.", "/home/pilot/");
    ASSERT_NE(chosen, nullptr);
    EXPECT_STREQ(chosen, "/chosen/");
    std::free(chosen);
    EXPECT_EQ(s_seen.title, "Choose the destination");
    EXPECT_EQ(s_seen.message, "Pick a folder for the simulator.");
    EXPECT_EQ(s_seen.start, "/home/pilot/");
    EXPECT_EQ(s_seen.cancel, "_Cancel"); // English: no translation installed
    EXPECT_EQ(s_seen.select, "_Select");

    // The password prompt: the page's address as its message, cleared buffers with room for 513 and 256
    // characters of UTF-8, and what the user typed, UTF-8 as it came.
    std::string user, password;
    s_seen.typed_user = "HANGAR\\pil\xc3\xb6t";
    s_seen.typed_password = "open \xe2\x9c\x93 sesame";
    EXPECT_TRUE(desktop_prompt_credentials(nullptr, "https://id.example.test:8443/basic?a=1&b=%20", user, password));
    EXPECT_EQ(s_seen.prompt_texts,
        (std::vector<std::string> { "no parent", "Authentication Required",
            "https://id.example.test:8443/basic?a=1&b=%20", "_User name:", "_Password:", "_OK", "_Cancel" }));
    EXPECT_EQ(s_seen.user_size, 513u * 4 + 1);
    EXPECT_EQ(s_seen.password_size, 256u * 4 + 1);
    EXPECT_TRUE(s_seen.buffers_clean);
    EXPECT_EQ(user, "HANGAR\\pil\xc3\xb6t");
    EXPECT_EQ(password, "open \xe2\x9c\x93 sesame");
    // A cancel answers nothing.
    s_seen.typed_user = nullptr;
    user = "kept";
    password = "kept";
    EXPECT_FALSE(desktop_prompt_credentials(nullptr, "https://id.example.test:8443/basic", user, password));
    EXPECT_EQ(user, "kept");
    EXPECT_EQ(password, "kept");
    EXPECT_EQ(s_seen.prompts, 2);

    // Still no display means no dialog, whatever table is in place.
    env.set("DISPLAY", "");
    EXPECT_FALSE(desktop_message_box("Ombrane Message", "nobody is there"));
    EXPECT_EQ(desktop_choose_folder("Choose", "Pick one.", "/tmp"), nullptr);
    EXPECT_FALSE(desktop_prompt_credentials(nullptr, "https://id.example.test:8443/basic", user, password));
    EXPECT_EQ(s_seen.boxes, 1);
    EXPECT_EQ(s_seen.choosers, 1);
    EXPECT_EQ(s_seen.prompts, 2);

    EXPECT_EQ(desktop_module_use(nullptr), &table);
}
