#include "core/CLI/CLI_session.h"

#include "core/debug/debug_log.h"
#include "core/types/command_line_options.h"
#include "core/ui/ktim.h"
#include "core/ui/main_loop.h"
#include "platform/debugger.h"

#include <algorithm>
#include <map>

bool cli_timing_enabled = false;
int cli_current_script_line = 0;
std::string cli_current_script_file;

namespace {

CLI_expectation_reporter g_expectation_reporter = nullptr;

std::string join_words(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty())
            text += ' ';
        text += word;
    }
    return text;
}

std::string trimmed(const std::string& line)
{
    static constexpr const char* blanks = " \t\r\n\v\f";
    const size_t first = line.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

std::string common_prefix(const std::vector<std::string>& lines)
{
    if (lines.empty())
        return {};
    std::string prefix = lines.front();
    for (const std::string& line : lines) {
        size_t n = 0;
        while (n < prefix.size() && n < line.size() && prefix[n] == line[n])
            ++n;
        prefix.resize(n);
    }
    return prefix;
}

} // namespace

// ---- Pipes ----------------------------------------------------------------------------------------------------

int CLI_output_pipe::printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = vprintf(format, args);
    va_end(args);
    return n;
}

CLI_output_pipe::~CLI_output_pipe()
{
    if (m_handle)
        *m_handle = nullptr;
}

std::shared_ptr<CLI_output_pipe*> CLI_output_pipe::handle()
{
    if (!m_handle)
        m_handle = std::make_shared<CLI_output_pipe*>(this);
    return m_handle;
}

int CLI_fd_output_pipe::vprintf(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int n = std::vfprintf(m_stream, format, args);
    std::fflush(m_stream);
    debug_log_vprintf(1, "CLI", format, copy);
    va_end(copy);
    return n;
}

void CLI_fd_output_pipe::flush()
{
    std::fflush(m_stream);
    debug_log_flush_all();
}

CLI_stdout_pipe::CLI_stdout_pipe() : CLI_fd_output_pipe(stdout), m_session(std::make_unique<CLI_session>(this)) { }

CLI_stdout_pipe::~CLI_stdout_pipe() = default;

// ---- Commands -------------------------------------------------------------------------------------------------

CLI_command::CLI_command(CLI_output_pipe* pipe, const std::vector<std::string>& words, bool sim_pause_check_done)
    : m_text(join_words(words)), m_pipe(pipe), m_sim_pause_check_done(sim_pause_check_done)
{
}

double CLI_command::elapsed_time()
{
    const ktim_class& timer = get_ktim();
    const double elapsed = timer.simulated_time() - m_start_sim_time;
    if (!m_sim_pause_check_done && !platform_debugger_present() && !app_quit_requested() && timer.time_scale() == 0.0) {
        const command_line_options& options = get_command_line_options();
        if (options.has_option("--ui_script") || options.has_option("--script")) {
            m_pipe->printf("%s\n", m_text.c_str());
            cli_report_expectation("sim to not be paused during a sim-time 'expect'", "sim paused", elapsed,
                m_script_file, m_script_line);
            m_sim_pause_check_done = true;
        }
    }
    return elapsed;
}

void CLI_set_expectation_reporter(CLI_expectation_reporter reporter) { g_expectation_reporter = reporter; }

void cli_report_expectation(
    const std::string& expected, const std::string& found, double seconds, const std::string& script_file, int script_line)
{
    if (g_expectation_reporter) {
        g_expectation_reporter(expected, found, seconds, script_file, script_line);
        return;
    }
    debug_log_printf(3, "TEST", "%s:%d: expected %s, found %s after %.2f s", script_file.c_str(), script_line,
        expected.c_str(), found.c_str(), seconds);
}

// ---- Matching -------------------------------------------------------------------------------------------------

CLI_command_factory* CLI_complete_line(const std::string& line, std::vector<std::string>& completions, bool exact)
{
    completions.clear();
    std::vector<std::string> words;
    bool ends_between = false;
    CLI_tokenize_line(line, words, &ends_between);
    if (words.empty())
        return nullptr;
    const size_t n = words.size();
    const size_t k = exact || ends_between ? n : n - 1;

    CLI_command_factory* match = nullptr;
    int matches = 0;
    std::vector<std::string> candidates;
    for (const CLI_command_record& record : CLI_command_records()) {
        const std::vector<std::string>& syntax = record.words;
        if (exact ? syntax.size() != n : syntax.size() < n)
            continue;
        bool fits = true;
        for (size_t i = 0; i < k && fits; ++i)
            fits = CLI_token_matches(syntax[i], words[i]);
        if (!fits)
            continue;
        if (syntax.size() > k) {
            const std::string partial = k < n ? words[k] : std::string();
            CLI_complete_token(syntax[k], partial, candidates);
            std::string head;
            for (size_t i = 0; i < k; ++i)
                head += words[i] + " ";
            for (const std::string& candidate : candidates)
                completions.push_back(head + candidate);
            if (candidates.size() == 1 && CLI_token_matches(syntax[k], candidates.front())) {
                if (words[0] == syntax[0] && syntax.size() == n) {
                    match = record.factory;
                    ++matches;
                } else {
                    completions.back() += ' ';
                }
            }
        } else {
            match = record.factory;
            ++matches;
        }
    }
    return matches == 1 ? match : nullptr;
}

// ---- Execution ------------------------------------------------------------------------------------------------

CLI_execution_context::~CLI_execution_context() = default;

void CLI_execution_context::make_commands()
{
    while (m_ready.empty() && !m_pending.empty()) {
        pending_entry entry = std::move(m_pending.front());
        m_pending.pop_front();
        std::vector<std::unique_ptr<CLI_command>> made;
        entry.factory->create(made, entry.pipe, entry.words);
        for (std::unique_ptr<CLI_command>& command : made) {
            command->m_script_line = entry.script_line;
            command->m_script_file = entry.script_file;
            m_ready.push_back(std::move(command));
        }
    }
}

void CLI_execution_context::skip_to(std::vector<std::string> prefixes, std::vector<std::unique_ptr<CLI_command>> commands)
{
    m_skip_prefixes = std::move(prefixes);
    m_insert_first = std::move(commands);
}

void CLI_execution_context::per_frame()
{
    if (!m_skip_prefixes.empty()) {
        for (;;) {
            make_commands();
            if (m_ready.empty())
                break;
            const std::string& text = m_ready.front()->text();
            const bool wanted = std::any_of(m_skip_prefixes.begin(), m_skip_prefixes.end(),
                [&](const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; });
            if (wanted)
                break;
            if (m_ready.front().get() == m_current)
                m_current = nullptr;
            m_ready.pop_front();
        }
        m_skip_prefixes.clear();
        for (auto it = m_insert_first.rbegin(); it != m_insert_first.rend(); ++it)
            m_ready.push_front(std::move(*it));
        m_insert_first.clear();
    }

    const ktim_class& timer = get_ktim();
    while (!m_ready.empty() || !m_pending.empty()) {
        make_commands();
        if (m_ready.empty())
            return;
        CLI_command* command = m_ready.front().get();
        CLI_output_pipe* pipe = command->pipe();
        if (command != m_current) {
            m_current = command;
            command->m_start_sim_time = timer.simulated_time();
            command->m_start_wall_time = timer.real_time();
            if (cli_timing_enabled)
                pipe->printf("\n(Start @%.2lf sim, %.2lf wall)\n", command->m_start_sim_time, command->m_start_wall_time);
            pipe->printf("Executing:     %s\n", command->text().c_str());
            pipe->flush();
            std::fprintf(stderr, "Executing:     %s\n", command->text().c_str());
            pipe->flush();
            std::fflush(stderr);
        }
        cli_current_script_line = command->script_line();
        cli_current_script_file = command->script_file();
        command->per_frame();
        cli_current_script_line = 0;
        cli_current_script_file.clear();
        if (!command->is_done())
            return;
        if (cli_timing_enabled)
            pipe->printf("(End @%.2lf, duration %.2lf sim, %.2lf wall)\n", timer.simulated_time(),
                command->elapsed_time(), timer.real_time() - command->m_start_wall_time);
        m_current = nullptr;
        m_ready.pop_front();
        if (!m_skip_prefixes.empty())
            return;
    }
}

// ---- Sessions -------------------------------------------------------------------------------------------------

CLI_session::CLI_session(CLI_output_pipe* pipe) : m_pipe(pipe) { }

bool CLI_session::queue_line(
    const std::string& line, const std::string& script_file, int script_line, CLI_output_pipe* pipe)
{
    if (!pipe)
        pipe = m_pipe;
    std::vector<std::string> completions;
    CLI_command_factory* factory = CLI_complete_line(trimmed(line), completions, true);
    if (!factory) {
        pipe->printf("Command not found: '%s'.\n", line.c_str());
        return false;
    }
    pending_entry entry;
    entry.factory = factory;
    CLI_tokenize_line(trimmed(line), entry.words);
    entry.pipe = pipe;
    entry.script_file = script_file;
    entry.script_line = script_line;
    m_pending.push_back(std::move(entry));
    return true;
}

void CLI_session::redraw(const std::string& old_line, long target_cursor)
{
    const std::string& line = *m_current_line;
    m_pipe->redraw_line(old_line, line);
    if (target_cursor >= 0 && static_cast<size_t>(target_cursor) < line.size())
        for (size_t i = static_cast<size_t>(target_cursor); i < line.size(); ++i)
            m_pipe->printf("\x1b[D");
}

void CLI_session::handle_key(int key)
{
    std::string& line = *m_current_line;
    switch (key) {
    case cli_key_home:
        for (size_t i = 0; i < m_cursor; ++i)
            m_pipe->printf("\x1b[D");
        m_cursor = 0;
        return;
    case cli_key_end:
        for (size_t i = m_cursor; i < line.size(); ++i)
            m_pipe->printf("\x1b[C");
        m_cursor = line.size();
        return;
    case cli_key_backspace:
    case cli_key_delete:
        if (!line.empty() && m_cursor > 0) {
            const std::string old_line = line;
            line.erase(m_cursor - 1, 1);
            --m_cursor;
            redraw(old_line, static_cast<long>(m_cursor));
        }
        return;
    case cli_key_tab:
        complete();
        return;
    case cli_key_line_feed:
        return;
    case cli_key_enter:
        enter();
        return;
    case cli_key_left:
        if (m_cursor > 0) {
            --m_cursor;
            m_pipe->printf("\x1b[D");
        }
        return;
    case cli_key_right:
        if (m_cursor < line.size()) {
            ++m_cursor;
            m_pipe->printf("\x1b[C");
        }
        return;
    case cli_key_up:
        if (m_current_line != m_history.begin()) {
            const std::string old_line = line;
            --m_current_line;
            m_cursor = m_current_line->size();
            redraw(old_line, -1);
        }
        return;
    case cli_key_down: {
        const std::string old_line = line;
        if (std::next(m_current_line) != m_history.end())
            ++m_current_line;
        m_cursor = m_current_line->size();
        redraw(old_line, -1);
        return;
    }
    default:
        break;
    }
    const char c = static_cast<char>(key);
    if (m_cursor == line.size()) {
        m_pipe->printf("%c", c);
        line += c;
    } else {
        const std::string old_line = line;
        line.insert(m_cursor, 1, c);
        redraw(old_line, static_cast<long>(m_cursor + 1));
    }
    ++m_cursor;
}

void CLI_session::enter()
{
    m_pipe->printf("\n");
    const std::string line = *m_current_line;
    if (!line.empty())
        (void)queue_line(line, std::string(), 0);
    if (std::next(m_current_line) != m_history.end())
        m_history.back() = line;
    m_history.emplace_back();
    m_current_line = std::prev(m_history.end());
    m_cursor = 0;
}

void CLI_session::complete()
{
    std::string& line = *m_current_line;
    std::vector<std::string> completions;
    (void)CLI_complete_line(line, completions, false);
    if (completions.empty()) {
        m_pipe->bell();
        return;
    }
    const std::string prefix = common_prefix(completions);
    const bool some_as_long = std::any_of(
        completions.begin(), completions.end(), [&](const std::string& c) { return c.size() == line.size(); });
    if (line != prefix || completions.size() == 1 || some_as_long) {
        const std::string old_line = line;
        line = prefix;
        m_cursor = line.size();
        redraw(old_line, -1);
        return;
    }
    m_pipe->printf("\n");
    std::map<unsigned char, std::vector<std::string>> groups;
    for (const std::string& completion : completions)
        groups[static_cast<unsigned char>(completion[line.size()])].push_back(completion);
    for (const auto& [byte, group] : groups)
        m_pipe->printf("  %s\n", common_prefix(group).substr(line.size()).c_str());
    m_pipe->printf("%s", line.c_str());
}
