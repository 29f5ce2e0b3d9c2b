#include "core/CLI/tests/cli_test_support.h"

#include "core/ui/cmnd_registry.h"

#include <gtest/gtest.h>

namespace {

struct echo_command {
    void operator()(CLI_output_pipe* pipe, const std::vector<std::string>& words) const
    {
        pipe->printf("%s\n", words[1].c_str());
    }
};

// A command that takes a number of steps given by its word, printing each.
class steps_command final : public CLI_command {
public:
    steps_command(CLI_output_pipe* pipe, const std::vector<std::string>& words)
        : CLI_command(pipe, words), m_left(std::stoi(words[1]))
    {
        pipe->printf("made %s\n", text().c_str());
    }
    void per_frame() override { pipe()->printf("step %d\n", m_left); }
    bool is_done() override { return --m_left <= 0; }

private:
    int m_left;
};

CLI_simple_factory<steps_command> g_steps_factory;

struct session_fixture : ::testing::Test {
    session_fixture()
    {
        CLI_init();
        CLI_register_command("steps <int>", &g_steps_factory, "");
        CLI_register_command("video_recording <string>", new CLI_callable_command_factory<echo_command>(echo_command()), "");
        CLI_register_command("video_frames <int>", &g_steps_factory, "");
        CLI_register_command("twin", new CLI_callable_command_factory<echo_command>(echo_command()), "");
        CLI_register_command("twin", new CLI_callable_command_factory<echo_command>(echo_command()), "");
    }
    void type(const std::string& keys)
    {
        for (const char c : keys)
            session.handle_key(static_cast<unsigned char>(c));
    }

    cli_scope scope;
    recording_pipe pipe;
    CLI_session session { &pipe };
};

} // namespace

TEST_F(session_fixture, lines_match_whole_and_are_refused_with_the_line_as_typed)
{
    struct line_case {
        const char* line;
        bool accepted;
    };
    const line_case cases[] = {
        { "echo hello world", false }, // one argument word only
        { "echo \"hello world\"", true },
        { "  echo  padded  \t", true },
        { "echo", false },
        { "steps 1.5", false },
        { "steps 0x2", true },
        { "twin", false }, // two records fit: ambiguous
        { "nothing here", false },
        { "   ", false },
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.line);
        pipe.text.clear();
        EXPECT_EQ(session.queue_line(c.line, "", 0), c.accepted);
        EXPECT_EQ(pipe.text, c.accepted ? "" : "Command not found: '" + std::string(c.line) + "'.\n");
    }
}

TEST_F(session_fixture, commands_are_made_in_turn_and_run_one_step_a_frame)
{
    ASSERT_TRUE(session.queue_line("steps 3", "script.txt", 7));
    ASSERT_TRUE(session.queue_line("echo done", "script.txt", 8));
    ASSERT_TRUE(session.queue_line("steps 1", "", 0));
    EXPECT_EQ(pipe.text, "") << "nothing is made before the executor runs";

    cli_frame();
    EXPECT_EQ(pipe.text, "made steps 3\nExecuting:     steps 3\nstep 3\n");
    pipe.text.clear();
    cli_frame();
    EXPECT_EQ(pipe.text, "step 2\n") << "not announced again";
    pipe.text.clear();
    cli_frame();
    // The last step of the first command, then the one-step commands of the same frame, each made only now.
    EXPECT_EQ(pipe.text, "step 1\nExecuting:     echo done\ndone\nmade steps 1\nExecuting:     steps 1\nstep 1\n");
    pipe.text.clear();
    cli_frame();
    EXPECT_EQ(pipe.text, "");
}

TEST_F(session_fixture, timing_prints_one_start_and_one_end_per_command)
{
    cli_timing_enabled = true;
    ASSERT_TRUE(session.queue_line("steps 2", "", 0));
    cli_frame();
    cli_frame();
    const auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = pipe.text.find(what); at != std::string::npos; at = pipe.text.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("(Start @"), 1u);
    EXPECT_EQ(count("(End @"), 1u);
    EXPECT_NE(pipe.text.find("duration 0.05 sim"), std::string::npos) << pipe.text;
}

TEST_F(session_fixture, a_skip_drops_work_up_to_the_prefix_and_runs_the_inserted_commands_first)
{
    for (const char* line : { "echo a", "steps 1", "echo b", "video_recording x", "echo c" })
        ASSERT_TRUE(session.queue_line(line, "", 0));
    std::vector<std::unique_ptr<CLI_command>> first;
    first.push_back(std::make_unique<steps_command>(&pipe, std::vector<std::string> { "steps", "1" }));
    pipe.text.clear();
    session.skip_to({ "video" }, std::move(first));
    cli_frame();
    // "echo a", "steps 1" and "echo b" are made (the constructor prints) and dropped without running.
    EXPECT_EQ(pipe.text,
        "made steps 1\nExecuting:     steps 1\nstep 1\nExecuting:     video_recording x\nx\nExecuting:     echo c\nc\n");
}

TEST_F(session_fixture, the_line_editor_completes_recalls_and_edits)
{
    session.handle_key(cli_key_tab);
    EXPECT_EQ(pipe.bells, 1) << "an empty line has nothing to complete";

    CLI_session fresh(&pipe);
    pipe.redraws.clear();
    for (const char c : std::string("vid"))
        fresh.handle_key(c);
    fresh.handle_key(cli_key_tab);
    EXPECT_EQ(fresh.line(), "video_");
    fresh.handle_key(cli_key_tab);
    EXPECT_NE(pipe.text.find("\n  frames \n  recording \nvideo_"), std::string::npos) << pipe.text;
    for (const char c : std::string("rec"))
        fresh.handle_key(c);
    fresh.handle_key(cli_key_tab);
    EXPECT_EQ(fresh.line(), "video_recording ");
    EXPECT_EQ(fresh.cursor(), fresh.line().size());

    // Nothing fits: the bell.
    CLI_session other(&pipe);
    for (const char c : std::string("zz"))
        other.handle_key(c);
    other.handle_key(cli_key_tab);
    EXPECT_EQ(pipe.bells, 2);

    // Editing in the middle, backspace at 0, history up and down.
    CLI_session edit(&pipe);
    for (const char c : std::string("ech hi"))
        edit.handle_key(c);
    for (int i = 0; i < 3; ++i)
        edit.handle_key(cli_key_left);
    edit.handle_key('o');
    EXPECT_EQ(edit.line(), "echo hi");
    edit.handle_key(cli_key_home);
    EXPECT_EQ(edit.cursor(), 0u);
    edit.handle_key(cli_key_backspace);
    EXPECT_EQ(edit.line(), "echo hi");
    edit.handle_key(cli_key_end);
    edit.handle_key(cli_key_enter);
    EXPECT_EQ(edit.line(), "");
    EXPECT_EQ(edit.history().size(), 2u);
    edit.handle_key(cli_key_up);
    EXPECT_EQ(edit.line(), "echo hi");
    edit.handle_key(cli_key_up);
    EXPECT_EQ(edit.line(), "echo hi") << "up on the first line does nothing";
    edit.handle_key(cli_key_backspace);
    edit.handle_key(cli_key_enter);
    EXPECT_EQ(edit.history().size(), 3u);
    EXPECT_EQ(edit.history().front(), "echo h") << "a recalled line keeps its edits";
    EXPECT_EQ(*std::next(edit.history().begin()), "echo h") << "and is copied to the end";
    const size_t redraws = pipe.redraws.size();
    edit.handle_key(cli_key_down);
    EXPECT_EQ(pipe.redraws.size(), redraws + 1) << "down on the last line repaints it";
    cli_frame();
    EXPECT_NE(pipe.text.find("Executing:     echo hi\nhi\n"), std::string::npos);
}

namespace {

struct counting_handler final : cmnd_handler {
    void command_begin(int) override { ++begins; }
    void command_continue(int, float, float) override { ++continues; }
    void command_end(int) override { ++ends; }
    int begins = 0;
    int continues = 0;
    int ends = 0;
};

} // namespace

TEST_F(session_fixture, named_commands_run_at_once_or_for_a_duration)
{
    counting_handler handler;
    get_cmnd_registry().set_handler(cmnd_menu, &handler);
    const std::string path = get_cmnd_registry().get_path(cmnd_menu);

    std::vector<std::string> completions;
    (void)CLI_complete_line("command " + path.substr(0, 3), completions, false);
    EXPECT_NE(std::find(completions.begin(), completions.end(), "command " + path), completions.end());

    ASSERT_TRUE(session.queue_line("command " + path, "", 0));
    cli_frame();
    EXPECT_EQ(handler.begins, 1);
    EXPECT_EQ(handler.ends, 1);

    ASSERT_TRUE(session.queue_line("command " + path + " 0.12", "", 0));
    for (int i = 0; i < 6; ++i)
        cli_frame();
    EXPECT_EQ(handler.begins, 2);
    EXPECT_EQ(handler.ends, 2);
    EXPECT_GE(handler.continues, 2);
    get_cmnd_registry().set_handler(cmnd_menu, nullptr);
}
