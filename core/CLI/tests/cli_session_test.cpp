#include "core/CLI/tests/cli_test_support.h"
#include "core/types/output_filter.h"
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

// Stands for a command that opens an alert: the alert's own frames run the command line until it is answered.
bool g_alert_answered = false;
class alert_command final : public CLI_command {
public:
    alert_command(CLI_output_pipe* pipe, const std::vector<std::string>& words) : CLI_command(pipe, words) { }
    void per_frame() override
    {
        pipe()->printf("alert open\n");
        for (int frame = 0; frame < 4 && !g_alert_answered; ++frame)
            cli_frame();
        pipe()->printf(g_alert_answered ? "alert answered\n" : "alert left open\n");
    }
    bool is_done() override { return true; }
};
CLI_simple_factory<alert_command> g_alert_factory;

struct answer_command {
    void operator()(CLI_output_pipe* pipe, const std::vector<std::string>&) const
    {
        g_alert_answered = true;
        pipe->printf("answered\n");
    }
};

struct session_fixture : ::testing::Test {
    session_fixture()
    {
        CLI_init();
        CLI_register_command("steps <int>", &g_steps_factory, "");
        CLI_register_command("video_recording <string>", new CLI_callable_command_factory<echo_command>(echo_command()), "");
        CLI_register_command("video_frames <int>", &g_steps_factory, "");
        CLI_register_command("twin", new CLI_callable_command_factory<echo_command>(echo_command()), "");
        CLI_register_command("twin", new CLI_callable_command_factory<echo_command>(echo_command()), "");
        CLI_register_command("alert", &g_alert_factory, "");
        CLI_register_command("answer", new CLI_callable_command_factory<answer_command>(answer_command()), "");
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
        const char* quoted = nullptr; // in the refusal, when not the line as typed
    };
    const line_case cases[] = {
        { "echo hello world", false }, // one argument word only
        { "echo \"hello world\"", true },
        { "  echo  padded  \t", true },
        { "echo", false },
        { "steps 1.5", false },
        { "steps 0x2", true },
        { "twin", false }, // two records fit: ambiguous
        { "nothing here", false, "nothing" }, // names no known command: its first word only
        { "   ", false },
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.line);
        pipe.text.clear();
        EXPECT_EQ(session.queue_line(c.line, "", 0), c.accepted);
        EXPECT_EQ(
            pipe.text, c.accepted ? "" : "Command not found: '" + std::string(c.quoted ? c.quoted : c.line) + "'.\n");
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

TEST_F(session_fixture, a_command_waiting_in_an_alert_lets_the_alerts_frames_run_the_commands_after_it)
{
    g_alert_answered = false;
    for (const char* line : { "alert", "answer", "echo after", "steps 2" })
        ASSERT_TRUE(session.queue_line(line, "", 0));
    cli_frame();
    // The alert's frame runs what follows the command that opened it; that command stays where it is, is not run
    // again and ends when the alert is answered.
    EXPECT_EQ(pipe.text,
        "Executing:     alert\nalert open\nExecuting:     answer\nanswered\nExecuting:     echo after\nafter\n"
        "made steps 2\nExecuting:     steps 2\nstep 2\nalert answered\n");
    EXPECT_TRUE(session.busy()) << "\"steps 2\" has a step left";
    pipe.text.clear();
    cli_frame();
    EXPECT_EQ(pipe.text, "step 1\n") << "the command that went on in the alert is not announced again";
    EXPECT_FALSE(session.busy());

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

    // A duration that is no number of seconds is refused as wait refuses it, and nothing is held.
    for (const char* duration : { "nan", "-nan", "-1", "-0.5" }) {
        SCOPED_TRACE(duration);
        pipe.text.clear();
        ASSERT_TRUE(session.queue_line("command " + path + " " + duration, "", 0));
        cli_frame();
        EXPECT_FALSE(session.busy());
        EXPECT_NE(
            pipe.text.find("ERROR: '" + std::string(duration) + "' is not a number of seconds.\n"), std::string::npos)
            << pipe.text;
    }
    EXPECT_EQ(handler.begins, 2);
    EXPECT_EQ(get_cmnd_registry().hold_count(cmnd_menu), 0);

    // A command dropped while it holds its named command (its client went) lets go of it.
    {
        CLI_session leaving(&pipe);
        ASSERT_TRUE(leaving.queue_line("command " + path + " 1000", "", 0));
        cli_frame();
        EXPECT_EQ(handler.begins, 3);
        EXPECT_EQ(handler.ends, 2);
    }
    EXPECT_EQ(handler.ends, 3);
    get_cmnd_registry().set_handler(cmnd_menu, nullptr);
}

TEST_F(session_fixture, a_line_past_the_longest_is_refused_and_dropped_up_to_its_end)
{
    type("echo ");
    type(std::string(cli_max_line_length, 'x'));
    EXPECT_NE(pipe.text.find("ERROR: Line refused: longer than 65536 bytes."), std::string::npos);
    EXPECT_EQ(session.line(), "") << "nothing of it is kept";
    type(" the rest\r");
    cli_frame();
    EXPECT_EQ(pipe.text.find("Executing"), std::string::npos) << "no piece of it runs";
    EXPECT_EQ(session.history().size(), 1u);
    pipe.text.clear();
    type("echo fine\r");
    cli_frame();
    EXPECT_NE(pipe.text.find("Executing:     echo fine\nfine\n"), std::string::npos) << pipe.text;
}

namespace {

// A placeholder type that counts how often it is asked for completions.
struct counting_token_handler final : CLI_simple_token_handler {
    void complete(const std::string& type, const std::string& partial, std::vector<std::string>& candidates) override
    {
        ++completions;
        CLI_simple_token_handler::complete(type, partial, candidates);
    }
    bool accept(const std::string&, const std::string&) override { return true; }
    int completions = 0;
};

} // namespace

TEST_F(session_fixture, tab_and_editing_cost_what_changed_not_the_whole_line)
{
    counting_token_handler probe;
    CLI_register_token_handler("<probe>", &probe);
    CLI_register_command("probe <probe>", new CLI_callable_command_factory<echo_command>(echo_command()), "");
    const std::string word(60000, 'x');
    type("probe " + word);
    pipe.text.clear();
    size_t work = session.work();
    for (int i = 0; i < 500; ++i)
        session.handle_key(cli_key_tab);
    EXPECT_EQ(probe.completions, 1) << "the line did not change: the first answer serves every Tab";
    EXPECT_EQ(session.line(), "probe " + word);
    EXPECT_LT(session.work() - work, 4 * word.size() + 500 * 16)
        << "the first Tab reads the line, the rest cost a little";
    for (const CLI_line_edit& edit : pipe.edits)
        EXPECT_EQ(edit.inserted + edit.removed, 0u) << "a Tab that changes nothing repaints nothing";
    EXPECT_EQ(pipe.text, "");

    // An edit in the middle of the line describes the one byte that changed.
    pipe.edits.clear();
    session.handle_key(cli_key_home);
    session.handle_key('>');
    session.handle_key(cli_key_backspace);
    ASSERT_EQ(pipe.edits.size(), 2u);
    EXPECT_EQ(pipe.edits[0].at, 0u);
    EXPECT_EQ(pipe.edits[0].inserted, 1u);
    EXPECT_EQ(pipe.edits[0].removed, 0u);
    EXPECT_EQ(pipe.edits[1].removed, 1u);
    EXPECT_EQ(pipe.edits[1].inserted, 0u);
    EXPECT_EQ(session.line(), "probe " + word);

    // A typed change makes the next Tab look again.
    session.handle_key(cli_key_end);
    session.handle_key('y');
    session.handle_key(cli_key_tab);
    EXPECT_EQ(probe.completions, 2);
}

TEST_F(session_fixture, a_typed_line_is_read_once_for_where_its_secret_begins_wherever_that_is)
{
    CLI_register_secret_words("sign in", 1);
    // Many words that start like the secret command's name, then its name after them: the '*' begin with what
    // follows the name, and typing the line reads each byte once.
    std::string line = "echo";
    for (int i = 0; i < 5000; ++i)
        line += " sign on";
    line += " sign in pilot pw";
    const size_t work = session.work();
    type(line);
    EXPECT_LT(session.work() - work, 3 * line.size());
    EXPECT_EQ(pipe.text, line.substr(0, line.size() - 8) + "********");
}

// A secret command's password is told to the output filter when the session takes the command's words, typed or
// from a script: from then on it is hidden wherever it stands, whoever writes it, with no filter record installed.
TEST_F(session_fixture, a_secret_commands_password_is_hidden_wherever_it_stands_once_the_command_is_taken)
{
    CLI_register_command(
        "sign in <string:user> <string:password>", new CLI_callable_command_factory<echo_command>(echo_command()), "");
    CLI_register_secret_words("sign in", 1);
    UTL_scoped_services<output_filter_services> none({});
    const std::string text = "pw Sess10nPass! pair annabelle:Sess10nPass! user annabelle; typed Typ3dPass!";
    EXPECT_EQ(UTL_filtered_output(text), text);

    ASSERT_TRUE(session.queue_line("sign in annabelle \"Sess10nPass!\"", "script.txt", 3));
    type("sign in annabelle Typ3dPass!\r");
    EXPECT_EQ(UTL_filtered_output(text), "pw {redacted} pair {redacted} user annabelle; typed {redacted}");

    // A line that fits no command sets no password and registers nothing.
    EXPECT_FALSE(session.queue_line("sign in annabelle N0tACommand1 extra", "", 0));
    EXPECT_EQ(UTL_filtered_output("N0tACommand1"), "N0tACommand1");
}
