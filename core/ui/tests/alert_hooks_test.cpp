#include "core/OGL/OGL_palette.h"
#include "core/OGL/OGL_thread_state.h"
#include "core/debug/app_settings.h"
#include "core/files/prefs_file.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/http/http_settings.h"
#include "core/lang/translation_files.h"
#include "core/thread/UTL_thread.h"
#include "core/thread/runtime_services.h"
#include "core/types/command_line_options.h"
#include "core/types/output_filter.h"
#include "core/types/translate.h"
#include "core/ui/shell_hooks.h"
#include "core/ui/worker_threads.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"

#include <array>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>

namespace {

// What a thread saw of the graphics once started.
struct graphics_seen {
    gfx_logical_device* device = nullptr;
    OGL_thread_state* state = nullptr;
    UTL_frame_device* frame_device = nullptr;
};

uint32_t look_at_graphics(void* parameter)
{
    auto* seen = static_cast<graphics_seen*>(parameter);
    seen->device = gfx_get_current_device();
    seen->state = OGL_get_thread_state();
    seen->frame_device = UTL_current_frame_device();
    return 0;
}

graphics_seen spawn_and_look(bool attach)
{
    graphics_seen seen;
    UTL_thread_handle handle = nullptr;
    uint32_t id = 0;
    UTL_spawn_thread(&look_at_graphics, &seen, &handle, &id, nullptr, attach);
    UTL_join_thread(&handle);
    return seen;
}

} // namespace

TEST(alert_hooks, the_job_system_ends_frames_on_the_device_and_workers_attach_it)
{
    gfx_vk_logical_device* device = gfx_vk_test_device();
    ASSERT_NE(device, nullptr) << "no Vulkan test device";
    gfx_logical_device* as_device = device;

    // Before the hooks the runtime knows no device.
    EXPECT_EQ(UTL_current_frame_device(), nullptr);
    EXPECT_EQ(UTL_current_device_description(), "");

    runtime_services graphics;
    graphics_runtime_members(graphics);
    UTL_scoped_services<runtime_services> runtime(std::move(graphics));
    UTL_scoped_services<spawn_thread_services> spawn(shell_graphics_spawn_services());
    EXPECT_EQ(UTL_current_frame_device(), static_cast<UTL_frame_device*>(as_device));
    EXPECT_EQ(UTL_current_device_description(), device->get_device_name());
    EXPECT_FALSE(UTL_current_device_description().empty());

    // A thread that never attached has no frame to end, but names the same GPU.
    UTL_frame_device* elsewhere = as_device;
    std::string name;
    std::thread([&] {
        elsewhere = UTL_current_frame_device();
        name = UTL_current_device_description();
    }).join();
    EXPECT_EQ(elsewhere, nullptr);
    EXPECT_EQ(name, device->get_device_name());

    // A pool worker starts with the device current and a 2D state of its own; a thread started without the flag
    // gets neither.
    OGL_thread_state* mine = OGL_create_thread_state();
    const graphics_seen worker = spawn_and_look(true);
    EXPECT_EQ(worker.device, as_device);
    EXPECT_EQ(worker.frame_device, static_cast<UTL_frame_device*>(as_device));
    EXPECT_NE(worker.state, nullptr);
    EXPECT_NE(worker.state, mine);
    const graphics_seen plain = spawn_and_look(false);
    EXPECT_EQ(plain.device, nullptr);
    EXPECT_EQ(plain.state, nullptr);
    EXPECT_EQ(UTL_current_frame_device(), static_cast<UTL_frame_device*>(as_device)); // the main thread keeps it

    // The frame swap's reset: the thread's colour and the draw colour slot back to opaque white, recording
    // nothing (no command buffer is current between frames); a thread without a 2D state is left alone.
    mine->color[0] = 0.25f;
    mine->color[3] = 0.5f;
    OGL_set_color_slot(OGL_color_slot_draw, 0.1f, 0.2f, 0.3f, 0.4f);
    ASSERT_EQ(gfx_get_current_command_buffer(), nullptr);
    const auto services = UTL_services<runtime_services>::get();
    services->reset_draw_state();
    EXPECT_EQ((std::array<float, 4> { mine->color[0], mine->color[1], mine->color[2], mine->color[3] }),
        (std::array<float, 4> { 1.0f, 1.0f, 1.0f, 1.0f }));
    const float* slot = gfx_get_global_uniform_block().values[OGL_color_slot_draw];
    EXPECT_EQ((std::array<float, 4> { slot[0], slot[1], slot[2], slot[3] }),
        (std::array<float, 4> { 1.0f, 1.0f, 1.0f, 1.0f }));
    std::thread([&] { services->reset_draw_state(); }).join();
    OGL_destroy_thread_state();
}

namespace {

// The installer preferences live in the local application data folder, pointed at a test folder; the values
// they stand for are process-wide and put back afterwards.
struct installer_prefs_test : ::testing::Test {
    void SetUp() override
    {
        env.set("XDG_DATA_HOME", folder.path().c_str());
        saved_language = get_app_settings().language.load();
        saved_beta = UTL_http_beta_builds();
        saved_proxy = UTL_http_get_proxy();
        bindings.emplace(shell_prefs_bindings());
    }
    void TearDown() override
    {
        bindings.reset();
        get_command_line_options().clear();
        get_app_settings().language.store(saved_language);
        UTL_http_set_beta_builds(saved_beta);
        UTL_http_set_proxy(saved_proxy);
        clear_translations();
    }
    test_folder folder;
    scoped_env env;
    std::optional<UTL_scoped_services<prefs_bindings>> bindings;
    int32_t saved_language = -1;
    bool saved_beta = false;
    std::string saved_proxy;
};

} // namespace

TEST_F(installer_prefs_test, language_beta_and_proxy_are_read_and_written)
{
    // Read: every key reaches the value it stands for, and a language read from the file is loaded at once.
    folder.write(
        "Corvida Installer.prf", "I\n10 Version\n_lang 1\n_get_beta 1\n_proxy_host http://ann:pw@proxy.example:3128\n");
    get_app_settings().language.store(3);
    UTL_http_set_beta_builds(false);
    UTL_http_set_proxy("");
    ASSERT_EQ(translate_string("Cancel"), "Cancel");
    prefs_exchange(prefs_kind_installer, false);
    EXPECT_EQ(get_app_settings().language.load(), 1);
    EXPECT_EQ(translate_string("Cancel"), "Annuler");
    EXPECT_TRUE(UTL_http_beta_builds());
    EXPECT_EQ(UTL_http_get_proxy(), "http://ann:pw@proxy.example:3128");

    // Write: the values as they are now, the proxy only when there is one.
    get_app_settings().language.store(4);
    UTL_http_set_beta_builds(false);
    prefs_exchange(prefs_kind_installer, true);
    EXPECT_EQ(folder.read("Corvida Installer.prf"),
        "I\n10 Version\n_lang 4\n_get_beta 0\n_proxy_host http://ann:pw@proxy.example:3128\n");
    UTL_http_set_proxy("");
    prefs_exchange(prefs_kind_installer, true);
    EXPECT_EQ(folder.read("Corvida Installer.prf"), "I\n10 Version\n_lang 4\n_get_beta 0\n");

    // A file without the keys leaves every value as it was; a beta value other than 0 or 1 still asks for betas.
    folder.write("Corvida Installer.prf", "I\n10 Version\n_get_beta 2\n");
    UTL_http_set_proxy("kept.example:8080");
    prefs_exchange(prefs_kind_installer, false);
    EXPECT_EQ(get_app_settings().language.load(), 4);
    EXPECT_TRUE(UTL_http_beta_builds());
    EXPECT_EQ(UTL_http_get_proxy(), "kept.example:8080");

    // "--pref:" overrides the file for this run, and the next write stores it.
    get_command_line_options().parse_only("--pref:_get_beta=0 --pref:_proxy_host=other.example:1");
    prefs_exchange(prefs_kind_installer, false);
    EXPECT_FALSE(UTL_http_beta_builds());
    EXPECT_EQ(UTL_http_get_proxy(), "other.example:1");
    prefs_exchange(prefs_kind_installer, true);
    EXPECT_EQ(
        folder.read("Corvida Installer.prf"), "I\n10 Version\n_lang 4\n_get_beta 0\n_proxy_host other.example:1\n");
}

// The proxy read from the preferences, or given for them on the command line, has its password hidden by value from
// the moment it is read, wherever it stands later in what the program writes.
TEST_F(installer_prefs_test, the_password_of_a_proxy_read_from_the_preferences_is_hidden_wherever_it_stands)
{
    UTL_scoped_services<output_filter_services> no_filter({});
    folder.write("Corvida Installer.prf", "I\n10 Version\n_proxy_host gus:PrefsPr0xy1@127.0.0.1:3128\n");
    EXPECT_EQ(UTL_filtered_output("PrefsPr0xy1"), "PrefsPr0xy1");
    prefs_exchange(prefs_kind_installer, false);
    EXPECT_EQ(
        UTL_filtered_output("password PrefsPr0xy1, pair gus:PrefsPr0xy1"), "password {redacted}, pair {redacted}");

    get_command_line_options().parse_only("--pref:_proxy_host=http://hal:PrefOpti0n2@127.0.0.1:3128");
    prefs_exchange(prefs_kind_installer, false);
    EXPECT_EQ(UTL_filtered_output("PrefOpti0n2"), "{redacted}");
}
