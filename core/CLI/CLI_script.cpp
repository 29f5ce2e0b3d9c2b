#include "core/CLI/CLI_script.h"

#include "core/CLI/CLI_telnet.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/files/file_header.h"
#include "core/files/file_ops.h"
#include "core/files/kmap.h"
#include "core/files/paths.h"
#include "core/thread/runtime_state.h"
#include "core/types/output_filter.h"
#include "core/ui/ktim.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

std::string cli_test_name;
std::string cli_subtest_name;
std::string cli_current_label;

namespace {

constexpr int32_t script_version = 1000;
constexpr const char* banner_rule = "+-------------------------------------------------------------------------------\n";

// Writes to the pipe of whoever started a script while that pipe lives, and to standard output after: a telnet
// client may leave while its script still runs.
class cli_forwarding_pipe final : public CLI_output_pipe {
public:
    explicit cli_forwarding_pipe(CLI_output_pipe* target) : m_target(target->handle()) { }
    int vprintf(const char* format, va_list args) override { return target()->vprintf(format, args); }
    void redraw_line(const std::string& line, const CLI_line_edit& edit) override { target()->redraw_line(line, edit); }
    void bell() override { target()->bell(); }
    void flush() override { target()->flush(); }

private:
    CLI_output_pipe* target();

    std::shared_ptr<CLI_output_pipe*> m_target;
};

struct script_state {
    CLI_fd_output_pipe standard_output { stdout };
    std::unique_ptr<CLI_session> session;
    // Every pipe a queued command may print to lives as long as the script session: for the rest of the run.
    std::vector<std::unique_ptr<cli_forwarding_pipe>> forwarding_pipes;
    std::vector<std::unique_ptr<CLI_stdout_pipe>> stdout_pipes;
};

script_state& scripts()
{
    static script_state* s = new script_state; // outlives every static that may still print at exit
    return *s;
}

CLI_output_pipe* cli_forwarding_pipe::target()
{
    CLI_output_pipe* live = *m_target;
    return live ? live : &scripts().standard_output;
}

std::shared_ptr<const cli_capture_services> capture() { return UTL_services<cli_capture_services>::get(); }

bool capture_active()
{
    const auto services = capture();
    return services->capture_active && services->capture_active();
}

void movie_check(CLI_output_pipe* pipe)
{
    if (capture_active())
        pipe->printf("Test failed: Movie was not stopped at the end of the test in file '%s', line %d\n",
            cli_current_script_file.c_str(), cli_current_script_line);
}

// Waits real seconds (wall clock) or, with sim_time, simulated seconds.
class cli_wait final : public CLI_command {
public:
    // Only a wait in simulated time asks whether the simulation is paused.
    cli_wait(CLI_output_pipe* pipe, const std::vector<std::string>& words)
        : CLI_command(pipe, words, words.size() < 3), m_sim_time(words.size() > 2)
    {
        m_valid = CLI_parse_seconds(pipe, words[1], m_seconds);
        m_seconds = static_cast<float>(m_seconds);
    }
    void per_frame() override
    {
        if (m_start_wall < 0)
            m_start_wall = get_ktim().real_time();
    }
    bool is_done() override
    {
        if (!m_valid)
            return true;
        if (m_sim_time)
            return elapsed_time() >= m_seconds;
        return get_ktim().real_time() - m_start_wall >= m_seconds;
    }

private:
    bool m_sim_time;
    bool m_valid = false;
    double m_seconds = 0;
    double m_start_wall = -1;
};

CLI_simple_factory<cli_wait> g_wait_factory;

template <class F> void register_callable(const char* syntax, const char* help, F function)
{
    CLI_register_command(syntax, new CLI_callable_command_factory<F>(std::move(function)), help);
}

void print_help(CLI_output_pipe* pipe, const std::string* filter)
{
    std::vector<std::string> entries;
    for (const CLI_command_info& info : CLI_get_command_list()) {
        std::string text;
        for (const std::string& word : info.words)
            text += word + " ";
        if (text.find('#') != std::string::npos)
            continue;
        if (filter && text.find(*filter) == std::string::npos)
            continue;
        entries.push_back(info.help.empty() ? text + " - UNDOCUMENTED" : text + "- " + info.help);
    }
    std::sort(entries.begin(), entries.end());
    for (const std::string& entry : entries)
        pipe->printf("%s\n", entry.c_str());
}

void video_start(CLI_output_pipe* pipe, const std::vector<std::string>& words)
{
    const auto services = capture();
    if (capture_active()) {
        cli_report_callable_expectation(
            pipe, words, "No movie recording", "movie recording already running", false, 0);
        return;
    }
    float left = 0, bottom = 0, right = 0, top = 0;
    if (!services->start_recording || !services->main_window_bounds
        || !services->main_window_bounds(left, bottom, right, top)) {
        pipe->printf("Movie recording is not available in this program.\n");
        return;
    }
    const int width = static_cast<int>((right - left) * 0.67f);
    const int height = static_cast<int>((top - bottom) * 0.67f);
    services->start_recording(words.size() == 3 ? UTL_filtered_output(words[2]) : std::string(), width, height);
}

void video_stop(CLI_output_pipe* pipe, const std::vector<std::string>&)
{
    const auto services = capture();
    if (!capture_active()) {
        pipe->printf("Movie recording not running, ignoring stop command");
        return;
    }
    if (services->stop_capture)
        services->stop_capture();
    while (capture_active()) {
        if (!services->help_queued_work)
            break; // nothing can move the capture on: do not spin
        services->help_queued_work();
    }
}

// Screenshots of the program's windows. The command waits while another screenshot is being taken, then takes
// its own and ends once their files are written or have failed; each file is reported, a failure as an error.
// Every missing folder of the name is made first, at any depth. The name is used as the output filter lets it
// leave: a file name is read by whoever lists the folder.
class cli_take_screenshot final : public CLI_command {
public:
    cli_take_screenshot(CLI_output_pipe* pipe, const std::vector<std::string>& words)
        : CLI_command(pipe, words, true)
        , m_name(UTL_filtered_output(words.size() > 1 ? words[1] : std::string("cli_screenshot")))
    {
        make_folders();
    }
    // The program's own: "screenshot <name>" as the command's text.
    cli_take_screenshot(CLI_output_pipe* pipe, const std::string& name)
        : CLI_command(pipe, { "screenshot", name }, true)
        , m_name(UTL_filtered_output(name))
    {
        make_folders();
    }

    void per_frame() override
    {
        if (m_started)
            return;
        const auto services = capture();
        if (services->screenshot_in_progress && services->screenshot_in_progress())
            return;
        m_started = true;
        if (!services->take_screenshot) {
            pipe()->printf("Screenshots are not available in this program.\n");
            return;
        }
        std::string error;
        m_paths = services->take_screenshot(
            m_name,
            [outcomes = m_outcomes](const std::string& path, bool written, const std::string& reason) {
                const std::lock_guard<std::mutex> hold(outcomes->lock);
                outcomes->done.push_back({ path, written, reason });
            },
            error);
        if (m_paths.empty())
            pipe()->printf("ERROR: No screenshot was taken: %s\n", error.c_str());
    }

    bool is_done() override
    {
        if (!m_started)
            return false;
        const std::lock_guard<std::mutex> hold(m_outcomes->lock);
        if (m_outcomes->done.size() < m_paths.size())
            return false;
        for (const outcome& each : m_outcomes->done) {
            if (each.written)
                pipe()->printf("Screenshot written: %s\n", each.path.c_str());
            else
                pipe()->printf("ERROR: Screenshot %s was not written: %s\n", each.path.c_str(), each.reason.c_str());
        }
        return true;
    }

private:
    void make_folders() const
    {
        const std::string folder = FILE_get_dir_part(m_name);
        // A folder that cannot be made shows as the write's failure.
        if (!folder.empty() && !FILE_is_dir(folder))
            (void)FILE_create_dir_tree(folder);
    }

    struct outcome {
        std::string path;
        bool written = false;
        std::string reason;
    };
    // Filled by the writers, which may finish after the command is gone (its session dropped).
    struct outcomes_t {
        std::mutex lock;
        std::vector<outcome> done;
    };

    std::string m_name;
    bool m_started = false;
    std::vector<std::string> m_paths;
    std::shared_ptr<outcomes_t> m_outcomes = std::make_shared<outcomes_t>();
};

CLI_simple_factory<cli_take_screenshot> g_screenshot_factory;

// Every later failure line names the label until a test, subtest or end line clears it or another label
// replaces it. The label is printed on standard output (not to the pipe) and shown as a banner for its seconds;
// a label without seconds puts its banner up only until the toolkit's next timer check.
void label(CLI_output_pipe* pipe, const std::vector<std::string>& words)
{
    double seconds = 0;
    if (words.size() == 3 && !CLI_parse_seconds(pipe, words[2], seconds))
        return;
    cli_current_label = words[1];
    const auto services = capture();
    if (services->show_label) {
        services->show_label(words[1], static_cast<float>(seconds));
        return;
    }
    UTL_filtered_fprintf(stdout, "LABEL: %s\n", words[1].c_str());
    std::fflush(stdout);
}

std::string trimmed_line(const char* begin, const char* end)
{
    static constexpr std::string_view blanks = " \t\r\n\v\f";
    std::string_view line(begin, static_cast<size_t>(end - begin));
    const size_t first = line.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return std::string(line.substr(first, line.find_last_not_of(blanks) - first + 1));
}

struct script_line {
    std::string text;
    std::string file;
    int number = 0;
    // Ended by a lone carriage return in a file whose lines end with line feeds, more of the line after it.
    bool cut_at_return = false;
};

bool blank_up_to_line_end(const char* p, const char* end)
{
    for (; p < end && *p != '\n' && *p != '\r' && *p != '\0'; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\v' && *p != '\f')
            return false;
    return true;
}

} // namespace

CLI_session* CLI_script_session() { return scripts().session.get(); }

std::unique_ptr<CLI_command> CLI_make_screenshot_command(CLI_output_pipe* pipe, const std::string& name)
{
    return std::make_unique<cli_take_screenshot>(pipe, name);
}

void CLI_script_shutdown()
{
    script_state& s = scripts();
    s.session.reset();
    s.forwarding_pipes.clear();
    s.stdout_pipes.clear();
}

bool CLI_run_script_file(CLI_output_pipe* pipe, const std::string& path, cli_script_errors errors)
{
    script_state& s = scripts();
    if (!s.session)
        s.session = std::make_unique<CLI_session>(&s.standard_output);
    s.forwarding_pipes.push_back(std::make_unique<cli_forwarding_pipe>(pipe));
    CLI_output_pipe* output = s.forwarding_pipes.back().get();
    debug_log_printf(1, "TEST", "Starting CLI script at path: %s", path.c_str());

    kmap_class file(path);
    if (!file.is_open()) {
        if (errors == cli_script_errors::fatal) {
            VEZARI_alert("ERROR: unable to read command line script.", path, "", "", alert_fatal, __FILE__, __LINE__);
        } else {
            pipe->printf("ERROR: unable to read command line script %s.\n", path.c_str());
        }
        return false;
    }
    static const int32_t versions[] = { script_version, 0 };
    (void)file.check_file(file_header_text, versions, "CLI_SCRIPT", nullptr);
    // The check's verdict does not matter; the lines it read count.
    int number = 0;
    for (const char* p = file.begin(); p < file.cursor(); ++p)
        if (*p == '\n' || (*p == '\r' && (p + 1 == file.cursor() || p[1] != '\n')) || *p == '\0')
            ++number;

    std::vector<script_line> lines;
    std::string label = path;
    const char* p = file.cursor();
    const char* end = file.end();
    // A lone carriage return ends a line, in a file of such lines too; in a file whose lines end with line feeds
    // one with more of the line after it may also be a stray one inside a password.
    const bool line_feeds = std::find(file.begin(), end, '\n') != end;
    while (p < end) {
        // A "_line_" near the largest number holds there rather than wrapping around.
        if (number < INT32_MAX)
            ++number;
        const char* line_begin = p;
        while (p < end && *p != '\n' && *p != '\r' && *p != '\0')
            ++p;
        const char* line_end = p;
        bool cut_at_return = false;
        if (p < end) {
            const bool crlf = *p == '\r' && p + 1 < end && p[1] == '\n';
            cut_at_return = *p == '\r' && !crlf && line_feeds && !blank_up_to_line_end(p + 1, end);
            p += crlf ? 2 : 1;
        }
        const std::string line = trimmed_line(line_begin, line_end);
        if (line.empty() || line[0] == '#')
            continue;
        if (line.rfind("_line_ ", 0) == 0) {
            number = static_cast<int>(std::clamp<long>(std::atol(line.c_str() + 7), INT32_MIN + 1, INT32_MAX)) - 1;
            continue;
        }
        if (line.rfind("_file_ ", 0) == 0) {
            label = line.substr(7);
            continue;
        }
        lines.push_back({ line, label, number, cut_at_return });
    }

    // The whole file is checked before any line is queued: a bad line anywhere leaves nothing of it to run. The
    // lines the header check read do not run; in a file without its header one of them may still be a password
    // line that a line end cut short, whose rest comes next.
    bool after_secret
        = CLI_secret_words_start(std::string_view(file.begin(), static_cast<size_t>(file.cursor() - file.begin())))
        != std::string::npos;
    for (const script_line& line : lines) {
        std::vector<std::string> completions;
        const bool secret = CLI_secret_words_start(line.text) != std::string::npos;
        // A password that a stray carriage return cut is refused, not used cut short (the rest of it follows as
        // a line of its own).
        if (!(secret && line.cut_at_return) && CLI_complete_line(line.text, completions, true)) {
            after_secret = secret;
            continue;
        }
        // Whatever quotes the line quotes it as "Command not found" does: what it may hold as a secret hidden (a
        // mistyped password line among them), and a line that names no command by its first word only, since a
        // mistyped command name can keep the line from reading as a secret one. A bad line right after a line
        // that holds a secret may be the rest of it, cut off by a line end: it is hidden whole.
        const std::string shown = after_secret ? std::string(CLI_hidden_word) : CLI_line_for_not_found(line.text);
        output->printf("Command not found: '%s'.\n", shown.c_str());
        if (errors == cli_script_errors::report) {
            pipe->printf(
                "Couldn't parse the line:\n%s\nFrom the file %s, line %d\n", shown.c_str(), path.c_str(), line.number);
            return false;
        }
        std::printf("\n\n\n%s", banner_rule);
        UTL_filtered_fprintf(stdout, "Couldn't parse the line:\n%s\n\n", shown.c_str());
        UTL_filtered_fprintf(stdout, "From the file %s\n", path.c_str());
        if (line.file != path)
            UTL_filtered_fprintf(stdout, "(Originally line %d in file %s\n", line.number, line.file.c_str());
        std::printf("Check your syntax & try again\n");
        std::printf("%s\n", banner_rule);
        std::fflush(stdout);
        char detail[1024];
        std::snprintf(detail, sizeof detail, "From the file %s", path.c_str());
        VEZARI_alert("Couldn't parse the line:", shown, detail, "Check your syntax & try again", alert_error_exit,
            __FILE__, __LINE__);
        return false;
    }

    (void)s.session->queue_line("label \"" + path + "\"", "", 0, output);
    for (const script_line& line : lines)
        (void)s.session->queue_line(line.text, line.file, line.number, output);
    return true;
}

void CLI_run_script(CLI_output_pipe* pipe, const std::vector<std::string>& words)
{
    // A script typed into a telnet session is that client's business: errors go back to it. Scripts of the run
    // itself (the command line's, and those they start) stop the program on an error.
    const bool interactive = dynamic_cast<CLI_telnet_connection*>(pipe) != nullptr;
    (void)CLI_run_script_file(pipe, words.at(1), interactive ? cli_script_errors::report : cli_script_errors::fatal);
}

void CLI_queue_scripts(const std::string& text)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t split = text.find("&&", start);
        if (split == std::string::npos)
            split = text.size();
        const std::string piece = text.substr(start, split - start);
        start = split + 2;
        if (piece.empty())
            continue;
        UTL_filtered_fprintf(stdout, "\n\nQueueing script %s\n\n", piece.c_str());
        std::fflush(stdout);
        scripts().stdout_pipes.push_back(std::make_unique<CLI_stdout_pipe>());
        CLI_run_script(scripts().stdout_pipes.back().get(), { "script", piece });
    }
}

void CLI_register_builtins()
{
    register_callable("echo <string>", "",
        [](CLI_output_pipe* pipe, const std::vector<std::string>& words) { pipe->printf("%s\n", words[1].c_str()); });
    CLI_register_command("wait <float:seconds>", &g_wait_factory, "Wait a number of seconds real-time, ignoring sim rate");
    CLI_register_command("wait <float:seconds> sim_time", &g_wait_factory, "Wait a number of seconds of sim-time");
    register_callable("timing on", "Enables timing of CLI commands",
        [](CLI_output_pipe*, const std::vector<std::string>&) { cli_timing_enabled = true; });
    CLI_register_static_records();
}

void CLI_register_test_setup_commands()
{
    register_callable("video_recording start", "Start a video recording with the default filename", video_start);
    register_callable(
        "video_recording start <string>", "Start a video recording with the specified filename", video_start);
    register_callable("video_recording stop", "Stop a previously started video recording", video_stop);
    CLI_register_command("screenshot", &g_screenshot_factory, "ALIAS screenshot <filename>");
    CLI_register_command("screenshot <string:file_path>", &g_screenshot_factory,
        "Take a screenshot and save it with the filename specified (no file extension needed)");
    register_callable("label <string>",
        "Applies a label in the output to all future expect statements for the remainder of the (sub)test or until "
        "the next label",
        label);
    register_callable("label <string> <float>",
        "Applies a label in the output, and also shows a big text version of the label onscreen for the number of "
        "seconds you specify",
        label);
    register_callable("test <string>", "Start a 'test' block", [](CLI_output_pipe*, const std::vector<std::string>& words) {
        cli_test_name = words[1];
        cli_current_label.clear();
    });
    register_callable(
        "subtest <string>", "Start a subtest with a test", [](CLI_output_pipe*, const std::vector<std::string>& words) {
            cli_subtest_name = words[1];
            cli_current_label.clear();
        });
    register_callable("end", "End a test or subtest", [](CLI_output_pipe* pipe, const std::vector<std::string>&) {
        movie_check(pipe);
        if (!cli_subtest_name.empty())
            cli_subtest_name.clear();
        else
            cli_test_name.clear();
        cli_current_label.clear();
    });
    register_callable("quit", "Exit the app", [](CLI_output_pipe* pipe, const std::vector<std::string>&) {
        movie_check(pipe);
        request_app_quit();
    });
    register_callable("script <string>", "", CLI_run_script);
    register_callable("set_output_file <string>", "", [](CLI_output_pipe* pipe, const std::vector<std::string>&) {
        pipe->printf("ERROR: Tried to set an output file, but this session doesn't support file output.\n");
    });
    register_callable("help", "Prints a list of all registered commands",
        [](CLI_output_pipe* pipe, const std::vector<std::string>&) { print_help(pipe, nullptr); });
    register_callable("help <string>", "Prints a list of all registered commands matching <string>",
        [](CLI_output_pipe* pipe, const std::vector<std::string>& words) { print_help(pipe, &words[1]); });
    // Comment lines typed into a session: "#" and up to fifteen words after it.
    static std::vector<std::string> comment_syntaxes;
    comment_syntaxes.clear();
    std::string syntax = "#";
    for (int i = 1; i <= 15; ++i) {
        syntax += " <string>";
        comment_syntaxes.push_back(syntax);
    }
    for (const std::string& comment : comment_syntaxes)
        register_callable(comment.c_str(), "", [](CLI_output_pipe*, const std::vector<std::string>&) { });
}
