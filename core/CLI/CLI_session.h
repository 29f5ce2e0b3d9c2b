#pragma once
// Commands, the pipes they print through, and the sessions that turn text lines into running commands.
//
// A line is matched against the registry (CLI_base.h) as a whole; an accepted line waits in its session as a
// pending entry until every command queued before it has finished, then its factory makes the command objects,
// and the session runs the front command once per frame until it reports done, announcing each one. A telnet
// client's session also keeps the line being typed, its history and completion with Tab.
//
// Main thread only, inside CLI_per_frame; no locks.

#include "core/CLI/CLI_base.h"
#include "core/CLI/cli_test_report.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One change of the line being edited, as an interactive terminal shows it: the bytes [at, at + removed) of the
// old line (old_length bytes) became the bytes [at, at + inserted) of the new one; the terminal's cursor stood at
// cursor_before in the old line and goes to cursor_after in the new one. A change describes only what changed,
// so that repainting costs what was edited, never the whole line.
struct CLI_line_edit {
    size_t at = 0;
    size_t removed = 0;
    size_t inserted = 0;
    size_t old_length = 0;
    size_t cursor_before = 0;
    size_t cursor_after = 0;
};

// Where a command prints. Pipes are never destroyed through this interface.
class CLI_output_pipe {
public:
    virtual int vprintf(const char* format, va_list args) = 0;
    // Repaints the line being edited on an interactive terminal: line is the new line whole, edit what changed.
    virtual void redraw_line(const std::string& line, const CLI_line_edit& edit) = 0;
    virtual void bell() = 0;
    virtual void flush() = 0;

    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // A handle that reads null once this pipe is gone, for whatever may outlive it (the shared script session
    // writes to the pipe of the session that started a script only while that one lives).
    std::shared_ptr<CLI_output_pipe*> handle();

protected:
    ~CLI_output_pipe();

private:
    std::shared_ptr<CLI_output_pipe*> m_handle;
};

// A C stream; every text also goes to the debug log (category "CLI"). Both get it as the output filter lets it
// leave (core/types/output_filter.h).
class CLI_fd_output_pipe : public CLI_output_pipe {
public:
    explicit CLI_fd_output_pipe(std::FILE* stream) : m_stream(stream) { }
    virtual ~CLI_fd_output_pipe() = default;
    int vprintf(const char* format, va_list args) override;
    void redraw_line(const std::string&, const CLI_line_edit&) override { }
    void bell() override { }
    void flush() override;

private:
    std::FILE* m_stream;
};

class CLI_session;

// Standard output, with an idle session of its own.
class CLI_stdout_pipe : public CLI_fd_output_pipe {
public:
    CLI_stdout_pipe();
    ~CLI_stdout_pipe() override;
    CLI_session& session() { return *m_session; }

private:
    std::unique_ptr<CLI_session> m_session;
};

// The base of every command.
class CLI_command {
public:
    static constexpr double not_started = -9000000000.0;

    CLI_command(CLI_output_pipe* pipe, const std::vector<std::string>& words, bool sim_pause_check_done = false);
    virtual ~CLI_command() = default;
    CLI_command(const CLI_command&) = delete;
    CLI_command& operator=(const CLI_command&) = delete;

    // One step of work, once per frame while the command is at the front of its session.
    virtual void per_frame() { }
    // Asked right after each step; true ends the command.
    virtual bool is_done() = 0;
    // Asked after a step that did not end the command: true when its next step needs nothing but the next frame
    // (a click's press, hold and release, typed keys), so that the frames come without the pacing's pause while it
    // runs. False (the default) for a command that waits for time, for a condition or for other threads: frames at
    // any pace bring those no sooner.
    virtual bool acting() const { return false; }

    // Called on the main thread right before the session announces the command ("Executing: <text>"), in the frame
    // of its first step: a command whose text hides what depends on the state its steps act on (a text typed into
    // a field that holds a credential) settles its text here, and may print what comes before the announcement.
    virtual void announcing() { }

    // Simulated seconds since the command started. In a script run the first call while the simulation is
    // paused reports that as a failed expectation (once per command).
    double elapsed_time();

    // The words joined by one blank, secret words hidden (CLI_words_for_messages): what the announcement and the
    // command's reports show.
    const std::string& text() const { return m_text; }
    CLI_output_pipe* pipe() const { return m_pipe; }
    int script_line() const { return m_script_line; }
    const std::string& script_file() const { return m_script_file; }
    // The frame timer's wall time when the command's first step came.
    double start_wall_time() const { return m_start_wall_time; }
    // The command refused its arguments (CLI_refuse_arguments) when it was made or in a step.
    bool refused() const { return m_refused; }

protected:
    // From now on the command's text shows its first words (as CLI_words_for_messages shows them), then one
    // CLI_hidden_word in place of all the words after them, as a secret command's text shows its secret words.
    void hide_words_after(const std::vector<std::string>& shown_words);

private:
    friend class CLI_execution_context;

    std::string m_text; // the words joined by one blank, secret ones hidden
    int m_script_line = 0;
    std::string m_script_file;
    CLI_output_pipe* m_pipe; // the session's; not owned
    bool m_sim_pause_check_done;
    double m_start_sim_time = not_started;
    double m_start_wall_time = not_started;
    bool m_announced = false; // its first step has come and "Executing:" was written
    bool m_words_hidden = false; // hide_words_after was called
    // The line an interactive terminal entered that the command was made from, until it is announced; empty for a
    // script's line or a command made otherwise.
    std::string m_entered_line;
    bool m_refused = false;
    std::string m_refused_expected; // what the refusal wanted and found, for the test report
    std::string m_refused_found;
};

// Makes one T from (output pipe, words).
template <class T> class CLI_simple_factory : public CLI_command_factory {
public:
    void create(std::vector<std::unique_ptr<CLI_command>>& out, CLI_output_pipe* pipe,
        const std::vector<std::string>& words) override
    {
        out.push_back(std::make_unique<T>(pipe, words));
    }
};

template <class F> class CLI_callable_command : public CLI_command {
public:
    CLI_callable_command(CLI_output_pipe* pipe, const std::vector<std::string>& words, F function)
        : CLI_command(pipe, words, true), m_words(words), m_function(std::move(function))
    {
    }
    void per_frame() override { m_function(pipe(), m_words); }
    bool is_done() override { return true; }

private:
    std::vector<std::string> m_words;
    F m_function;
};

template <class F>
void CLI_callable_command_factory<F>::create(
    std::vector<std::unique_ptr<CLI_command>>& out, CLI_output_pipe* pipe, const std::vector<std::string>& words)
{
    out.push_back(std::make_unique<CLI_callable_command<F>>(pipe, words, m_function));
}

// Runs commands: the front one once per frame, as many finishing ones as come in one frame.
class CLI_execution_context : public CLI_object {
public:
    ~CLI_execution_context() override;
    void per_frame() override;
    // The command this context runs is acting, or a command waits to start.
    bool acting() const override;

    // Drops ready and pending work up to the next command whose text begins with one of the prefixes, then runs
    // the given commands first. A request replaces one that has not run yet.
    void skip_to(std::vector<std::string> prefixes, std::vector<std::unique_ptr<CLI_command>> commands);
    // Commands ready to run or lines waiting to become commands.
    bool busy() const { return m_ready.size() > m_running || !m_pending.empty(); }
    // Drops every command and line that has not started; the command running, if any, runs on to its end.
    void drop_waiting();

protected:
    struct pending_entry {
        CLI_command_factory* factory = nullptr;
        std::vector<std::string> words;
        CLI_output_pipe* pipe = nullptr;
        std::string script_file;
        int script_line = 0;
        std::string entered_line; // CLI_command::m_entered_line of the commands made from it
    };
    void make_commands();
    // A command made from a line that the session's terminal entered hid its words when it was announced
    // (CLI_command::hide_words_after): the line is as secret as a secret command's.
    virtual void entered_line_hidden(const std::string& line) { (void)line; }

    std::deque<std::unique_ptr<CLI_command>> m_ready;
    std::deque<pending_entry> m_pending;
    // Commands at the front of m_ready that are inside their per_frame now. A command that runs a modal loop
    // (an alert it opened) comes back here through the loop's frames: those frames run the commands after it,
    // and leave it, and every command an outer frame is running, where it is.
    size_t m_running = 0;
    unsigned m_frames = 0; // calls of per_frame, so that a frame knows whether a nested one ran
    std::vector<std::string> m_skip_prefixes;
    std::vector<std::unique_ptr<CLI_command>> m_insert_first;
};

// Line editing keys of CLI_session::handle_key besides the printable bytes.
inline constexpr int cli_key_home = 1; // Ctrl-A
inline constexpr int cli_key_end = 5; // Ctrl-E
inline constexpr int cli_key_backspace = 8;
inline constexpr int cli_key_tab = 9;
inline constexpr int cli_key_line_feed = 10;
inline constexpr int cli_key_enter = 13;
inline constexpr int cli_key_left = 28;
inline constexpr int cli_key_right = 29;
inline constexpr int cli_key_up = 30;
inline constexpr int cli_key_down = 31;
inline constexpr int cli_key_delete = 127;

// What one interactive client can make its session hold. A line that grows past the longest is refused with a
// message and the rest of it, up to its Enter, is dropped; the history keeps the newest lines within its bounds;
// a typed line is refused while the waiting lines fill theirs.
inline constexpr size_t cli_max_line_length = 64 * 1024;
inline constexpr size_t cli_max_history_lines = 100;
inline constexpr size_t cli_max_history_bytes = 1024 * 1024;
inline constexpr size_t cli_max_waiting_lines = 1000;
inline constexpr size_t cli_max_waiting_bytes = 1024 * 1024;

class CLI_session : public CLI_execution_context {
public:
    explicit CLI_session(CLI_output_pipe* pipe);

    // Accepts one line as a pending entry, or prints "Command not found: '<line>'." and returns false. The
    // commands print to pipe (null: the session's own).
    bool queue_line(
        const std::string& line, const std::string& script_file, int script_line, CLI_output_pipe* pipe = nullptr);
    // One key of the interactive line editor.
    void handle_key(int key);
    // A carriage return that more of the line follows at once (not the line feed or zero byte that a client's
    // Enter sends with it): Enter, except on a line that holds a secret (a secret prefix stands in it, or it is
    // taken for the rest of one). That secret was cut there: the line is refused, and the next one is taken for
    // the rest of it.
    void cut_line();

    CLI_output_pipe* pipe() const { return m_pipe; }
    const std::string& line() const { return *m_current_line; }
    size_t cursor() const { return m_cursor; }
    const std::list<std::string>& history() const { return m_history; }

    // Bytes the line editor has looked at, moved or written since the last reset: what the keys cost. The
    // telnet connection stops decoding a client's keys for the frame once it passes a budget.
    size_t work() const { return m_work; }
    void reset_work() { m_work = 0; }

private:
    // queue_line for a line of this session's own terminal too: secret_from is where its '*' began
    // (CLI_line_for_not_found).
    bool queue(const std::string& line, const std::string& script_file, int script_line, CLI_output_pipe* pipe,
        size_t secret_from);
    // Replaces [at, at + removed) of the current line with text and repaints what changed; the cursor goes to
    // cursor_after.
    void replace(size_t at, size_t removed, std::string_view text, size_t cursor_after);
    // Makes another history line the current one, repainting only where it differs; the cursor goes to its end.
    void switch_line(std::list<std::string>::iterator to);
    void move_cursor(size_t to);
    void changed() { ++m_line_version; }
    // Where the terminal's '*' begin on the current line: where its secret words begin (CLI_secret_words_start),
    // worked out once per version of the line (reading on from where it stopped while the line only grows), or
    // earlier when they began earlier before (an edit in front of them never uncovers what was typed as a secret:
    // bytes taken out in front move that place left with what was typed, bytes put in front leave it where it
    // is). The line's own until it is emptied or entered; a line left for another history line keeps it for when
    // it is current again (m_secret_lines). The whole line, from its first byte, when it is taken for the rest of a
    // secret that the line before left open. A line entered with '*' on it is a secret line: it is quoted masked
    // when it is no command and is not kept in the history.
    size_t secret_start();
    // secret_start of the line itself, the rest of an open secret apart.
    size_t own_secret_start();
    void forget_secret_start()
    {
        m_secret_floor = std::string::npos;
        m_secret_version = UINT64_MAX;
        m_secret_scan.reset();
    }
    // Takes out of the history, wiped, every line other than the current one that held secret words when it was
    // left (m_secret_lines): at Enter, so that no secret line is kept.
    void drop_secret_lines();
    // A line entered here turned out secret when its command was announced (a text typed into a field that holds a
    // credential): every history line that reads the same goes, wiped; the current one, recalled or typed again,
    // is kept as a secret line is (its bytes typed from now on show as '*', and it goes when it is entered or when
    // another line's Enter comes after it was left).
    void entered_line_hidden(const std::string& line) override;
    void complete();
    // Enter; cut: the line was cut by a carriage return inside it (cut_line).
    void enter(bool cut = false);
    void refuse_long_line();

    CLI_output_pipe* m_pipe; // not owned
    std::list<std::string> m_history { std::string() };
    std::list<std::string>::iterator m_current_line = m_history.begin();
    size_t m_cursor = 0;
    // The line passed cli_max_line_length: keys are dropped until Enter.
    bool m_refusing_line = false;
    size_t m_work = 0;
    // Tab's last answer, kept while the line stays as it was: a second Tab on the same line costs nothing more.
    uint64_t m_line_version = 0;
    uint64_t m_completed_version = UINT64_MAX;
    std::vector<std::string> m_completions;
    std::string m_completion_prefix;
    size_t m_completion_same = 0; // the bytes the line and the completions' common prefix share
    bool m_completion_as_long = false; // some completion is as long as the line
    uint64_t m_secret_version = UINT64_MAX;
    size_t m_secret_start = std::string::npos;
    size_t m_secret_floor = std::string::npos;
    CLI_secret_scan m_secret_scan; // of the current line, as far as it was read
    // History lines, other than the current one, that had '*' on them when they were left with the history keys, and
    // where the '*' began: they show so again when they are current again, and Enter drops them.
    std::map<const std::string*, size_t> m_secret_lines;
    // The line entered last left a secret open (CLI_secret_left_open, or cut short): the line being typed is taken
    // for the rest of it, all of it hidden. Empty lines between leave it so.
    bool m_rest_of_secret = false;
};

// Refuses the arguments of a command: prints "ERROR: <message>" and a line feed to the pipe. When a session is
// making or stepping a command (its constructor or its step calls this), that command ends after the step and
// fails as a script line that cannot be parsed fails its script: the test report's failure at the command's
// script place, expected against found, and in a run that scripts drive the end of the run with a failure status
// (cli_report_refused_arguments). Anywhere else it only prints.
void CLI_refuse_arguments(
    CLI_output_pipe* pipe, const std::string& message, const std::string& expected, const std::string& found);

// A number of seconds given to a command: finite and not negative. Otherwise (NaN, infinities, negative values
// and non-numbers) refuses it, "ERROR: '<word>' is not a number of seconds." (CLI_refuse_arguments), and returns
// false.
bool CLI_parse_seconds(CLI_output_pipe* pipe, const std::string& word, double& seconds);

// Matches a whole line against the registry: the factory of the one record it fits, or null when none or
// several fit. exact: the line must have as many words as the syntax, and a secret in it must be whole
// (CLI_secret_cut_short); otherwise the last word may still be typed, and completions (whole lines) are offered.
CLI_command_factory* CLI_complete_line(const std::string& line, std::vector<std::string>& completions, bool exact);

// "timing on": announce start and end times of every command.
extern bool cli_timing_enabled;
// The script line and file of the command whose step is running; 0 and empty otherwise.
extern int cli_current_script_line;
extern std::string cli_current_script_file;
