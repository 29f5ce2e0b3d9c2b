// The shared start-up and shutdown, run for real in this process: start-up happens once per process, so the
// whole life of the shell is one test, from the command line to the closed log.

#include "core/debug/debug_log.h"
#include "core/thread/UTL_thread.h"
#include "core/thread/job_system.h"
#include "core/thread/runloop.h"
#include "core/thread/runtime_state.h"
#include "core/types/command_line_options.h"
#include "core/ui/alert_reporter.h"
#include "core/ui/app_startup.h"
#include "core/ui/app_state.h"
#include "core/ui/worker_threads.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A task that workers cannot run: it proves the runloop is the main thread's.
class flag_task final : public UTL_runloop_task {
public:
    explicit flag_task(std::atomic<bool>& ran)
        : m_ran(ran)
    {
    }
    void run() override
    {
        m_ran = is_main_thread();
        delete this;
    }
    const char* name() const override { return "flag_task"; }

private:
    std::atomic<bool>& m_ran;
};

// Runs on a pool worker and hands a flag_task to the main thread.
struct post_from_worker {
    resume_base base;
    std::atomic<bool>* ran = nullptr;
    static void resume(resume_base* self)
    {
        auto* task = reinterpret_cast<post_from_worker*>(self);
        runloop_post(new flag_task(*task->ran));
    }
};

// The process's name as ps, top and pgrep read it: the main thread's.
std::string process_name()
{
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

} // namespace

TEST(app_startup, the_option_echo_lists_every_option_in_key_order_without_credentials)
{
    struct echo_case {
        const char* name;
        const char* command_line;
        const char* want_lines; // between the heading and the closing dashes
    };
    const echo_case cases[] = {
        { "no options", "", nullptr },
        { "values and a bare key in key order", "--zeta=1 --alpha --mid=a=b",
            "\t'--alpha'\n\t'--mid'='a=b'\n\t'--zeta'='1'\n" },
        { "address credentials and query", "--lookup_server=http://ann:pw@127.0.0.1:8080/x?q=1",
            "\t'--lookup_server'='http://{redacted}@127.0.0.1:8080/x?{redacted}'\n" },
        { "a proxy without a scheme", "--proxy=ann:pw@proxy:3128", "\t'--proxy'='{redacted}@proxy:3128'\n" },
        { "a proxy without credentials", "--proxy=proxy:3128", "\t'--proxy'='proxy:3128'\n" },
        // A proxy's user information runs to its last '@'; a mirror without a scheme has one before its path.
        { "a proxy password with an at sign then a slash", "--proxy=http://ann:Tr0ub@dor/2024x@proxy:3128",
            "\t'--proxy'='http://{redacted}@proxy:3128'\n" },
        { "a mirror without a scheme", "\"--server=ann:open sesame7@127.0.0.1:8/m1/\" --add_server=bo:Tw0:x#y@h:1/m/",
            "\t'--add_server'='{redacted}@h:1/m/'\n\t'--server'='{redacted}@127.0.0.1:8/m1/'\n" },
        { "an address whose path holds an at sign", "--url=http://host/a@b", "\t'--url'='http://host/a@b'\n" },
        { "secret-bearing option names", "--auth_token=abc --user_password=pw --client_secret=s",
            "\t'--auth_token'='{redacted}'\n\t'--client_secret'='{redacted}'\n\t'--user_password'='{redacted}'\n" },
    };
    const std::string dashes(67, '-');
    for (const echo_case& c : cases) {
        SCOPED_TRACE(c.name);
        get_command_line_options().clear();
        get_command_line_options().parse_only(c.command_line);
        const std::string want = c.want_lines
            ? dashes + "\nApplication was launched with the following command line options...\n" + c.want_lines + dashes
                + "\n\n"
            : std::string();
        EXPECT_EQ(app_command_line_echo(), want);
    }
    get_command_line_options().clear();
}

TEST(app_startup, the_log_goes_to_the_desktop_then_home_then_the_temporary_folder_never_the_root)
{
    test_folder folder;
    folder.write("home/Desktop/.keep", "");
    folder.write("bare home/.keep", "");
    folder.write("tmp/.keep", "");
    struct place_case {
        const char* name;
        std::string desktop; // XDG_DESKTOP_DIR
        std::string home;
        std::string want;
    };
    const std::string temporary = folder / "tmp/corvida-" + std::to_string(::getuid()) + "/";
    const place_case cases[] = {
        { "the desktop", folder / "home/Desktop", folder / "home", folder / "home/Desktop/" },
        { "a desktop with a trailing separator", folder / "home/Desktop/", folder / "home", folder / "home/Desktop/" },
        { "no desktop folder on disk", folder / "bare home/Desktop", folder / "bare home", folder / "bare home/" },
        { "a home of the root", folder / "missing", "/", temporary },
        { "no home at all", folder / "missing", "", temporary },
    };
    for (const place_case& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_env env;
        env.set("XDG_DESKTOP_DIR", c.desktop.c_str());
        env.set("HOME", c.home.empty() ? nullptr : c.home.c_str());
        env.set("TMPDIR", (folder / "tmp").c_str());
        EXPECT_EQ(app_desktop_log_folder(), c.want);
    }
}

TEST(app_startup, the_two_loading_frames_show_their_fractions)
{
    EXPECT_FLOAT_EQ(app_init_progress_fraction(0), 0.02f);
    EXPECT_FLOAT_EQ(app_init_progress_fraction(1), 1.0f / 18.0f);
    EXPECT_FLOAT_EQ(app_init_progress_fraction(17), 0.9f);
}

TEST(app_startup, starts_the_core_services_in_order_and_shutdown_ends_them)
{
    test_folder logs;
    EXPECT_FALSE(is_main_thread());
    EXPECT_FALSE(alert_queues_ready());

    // What a headless program installs before its start-up: the shell's members of the records below it.
    UTL_scoped_services<runtime_services> runtime(shell_runtime_record());
    UTL_scoped_services<alert_reporter_services> alerts(shell_alert_record());
    UTL_scoped_services<ktim_services> timer(shell_ktim_services());
    UTL_scoped_services<debug_log_services> log_clock(shell_debug_log_services());

    app_startup_options options;
    options.usage_text = "usage\n";
    options.log_place = app_log_place::none;
    options.log_folder_option = true;
    const std::string program = process_name();
    app_startup("--num_workers=2 --log_folder=" + logs.path() + " --proxy=http://ann:pw@proxy:3128", options);

    EXPECT_TRUE(is_main_thread());
    // The program's records call the main thread by its name; the system's name of it stays the process's, so
    // that ps, top and pgrep still find the program. The other threads carry their names there too.
    EXPECT_EQ(UTL_get_thread_name(), "Main Thread");
    EXPECT_EQ(process_name(), program);
    bool worker_named = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        worker_named = worker_named || name.rfind("Pool worker", 0) == 0;
    }
    EXPECT_TRUE(worker_named) << "the pool's workers are named for the system";
    EXPECT_TRUE(alert_queues_ready()) << "the alert queues exist before any worker runs";
    ASSERT_NE(shell_thread_pool(), nullptr);
    EXPECT_TRUE(runloop_exists());
    EXPECT_EQ(app_ui_state(), ui_state::not_entered);
    EXPECT_EQ(debug_log_path(), logs / "Corvida Installer Log.txt");

    // The pool and the runloop work: a worker posts, the main thread runs what was posted.
    std::atomic<bool> ran { false };
    post_from_worker post;
    post.base.resume = &post_from_worker::resume;
    post.ran = &ran;
    job_dispatch(&post.base, job_system::background_back);
    EXPECT_TRUE(wait_for([&] {
        runloop_run_tasks(1, 5000);
        return ran.load();
    }));

    std::vector<std::string> order;
    app_add_shutdown_task([&order] {
        order.push_back(debug_log_path().empty() ? "first, log closed" : "first");
        EXPECT_NE(shell_thread_pool(), nullptr) << "the program tidies up before the workers are parked";
    });
    app_add_shutdown_task([&order] { order.push_back("second"); });
    app_shutdown(true);

    EXPECT_EQ(order, (std::vector<std::string> { "second", "first" }));
    EXPECT_TRUE(app_shutting_down());
    EXPECT_EQ(shell_thread_pool(), nullptr);
    EXPECT_FALSE(runloop_exists());
    EXPECT_FALSE(alert_queues_ready());
    EXPECT_EQ(debug_log_path(), "");

    const std::string log = logs.read("Corvida Installer Log.txt");
    const size_t echo = log.find("Application was launched with the following command line options...\n"
                                 "\t'--log_folder'='"
        + logs.path() + "'\n\t'--num_workers'='2'\n\t'--proxy'='http://{redacted}@proxy:3128'\n");
    const size_t cpu_count = log.find("CPU count        : ");
    EXPECT_NE(echo, std::string::npos) << log;
    EXPECT_NE(cpu_count, std::string::npos) << log;
    EXPECT_LT(echo, cpu_count) << "the options are logged before the workers start";
    EXPECT_EQ(log.find("ann:pw"), std::string::npos);
    const std::string last = "Clean exit from threads.\n";
    ASSERT_GE(log.size(), last.size());
    EXPECT_EQ(log.substr(log.size() - last.size()), last);
}
