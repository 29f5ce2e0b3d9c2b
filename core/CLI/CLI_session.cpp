#include "core/CLI/CLI_session.h"

#include "core/debug/debug_log.h"
#include "core/thread/runtime_state.h"
#include "core/types/command_line_options.h"
#include "core/types/output_filter.h"
#include "core/ui/ktim.h"
#include "platform/debugger.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

bool cli_timing_enabled = false;
int cli_current_script_line = 0;
std::string cli_current_script_file;

namespace {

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

// Overwrites a string's bytes before it lets them go, as for a password.
void wipe(std::string& text)
{
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

// What the command being made or stepped now has refused (CLI_refuse_arguments), innermost first: a step may run
// frames of its own (an alert's), whose commands have scopes of their own.
struct cli_refusal {
    bool refused = false;
    std::string expected;
    std::string found;
};
cli_refusal* g_refusal = nullptr;

struct refusal_scope {
    cli_refusal here;
    cli_refusal* outer;
    refusal_scope()
        : outer(g_refusal)
    {
        g_refusal = &here;
    }
    ~refusal_scope() { g_refusal = outer; }
    refusal_scope(const refusal_scope&) = delete;
    refusal_scope& operator=(const refusal_scope&) = delete;
};

// The line as an interactive terminal shows it: the bytes from secret on as '*'.
std::string shown_line(const std::string& line, size_t secret)
{
    if (secret >= line.size())
        return line;
    std::string shown = line;
    std::fill(shown.begin() + static_cast<std::ptrdiff_t>(secret), shown.end(), '*');
    return shown;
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
    const int n = UTL_filtered_vfprintf(m_stream, format, args);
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
    : m_text(CLI_words_for_messages(words))
    , m_pipe(pipe)
    , m_sim_pause_check_done(sim_pause_check_done)
{
}

void CLI_command::hide_words_after(const std::vector<std::string>& shown_words)
{
    m_text = shown_words.empty() ? std::string(CLI_hidden_word)
                                 : CLI_words_for_messages(shown_words) + " " + CLI_hidden_word;
    m_words_hidden = true;
}

double CLI_command::elapsed_time()
{
    const ktim_class& timer = get_ktim();
    const double elapsed = timer.simulated_time() - m_start_sim_time;
    if (!m_sim_pause_check_done && !platform_debugger_present() && !app_quit_requested() && timer.time_scale() == 0.0) {
        const command_line_options& options = get_command_line_options();
        if (options.has_option("--ui_script") || options.has_option("--script")) {
            m_pipe->printf("%s\n", m_text.c_str());
            cli_report_expectation(m_pipe, "sim to not be paused during a sim-time 'expect'", "sim paused", false,
                elapsed, m_script_file, m_script_line);
            m_sim_pause_check_done = true;
        }
    }
    return elapsed;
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
    // A secret cut short by the line's end, or left empty, is no secret to run a command with.
    if (exact && matches == 1 && CLI_secret_cut_short(line))
        return nullptr;
    return matches == 1 ? match : nullptr;
}

// ---- Execution ------------------------------------------------------------------------------------------------

CLI_execution_context::~CLI_execution_context() = default;

void CLI_execution_context::make_commands()
{
    while (m_ready.size() <= m_running && !m_pending.empty()) {
        pending_entry entry = std::move(m_pending.front());
        m_pending.pop_front();
        std::vector<std::unique_ptr<CLI_command>> made;
        refusal_scope refusal;
        entry.factory->create(made, entry.pipe, entry.words);
        for (std::unique_ptr<CLI_command>& command : made) {
            command->m_script_line = entry.script_line;
            command->m_script_file = entry.script_file;
            command->m_entered_line = entry.entered_line;
            if (refusal.here.refused) {
                command->m_refused = true;
                command->m_refused_expected = refusal.here.expected;
                command->m_refused_found = refusal.here.found;
            }
            m_ready.push_back(std::move(command));
        }
    }
}

void CLI_execution_context::skip_to(std::vector<std::string> prefixes, std::vector<std::unique_ptr<CLI_command>> commands)
{
    m_skip_prefixes = std::move(prefixes);
    m_insert_first = std::move(commands);
}

void CLI_execution_context::drop_waiting()
{
    m_pending.clear();
    m_skip_prefixes.clear();
    m_insert_first.clear();
    size_t running = m_running;
    if (m_ready.size() > running && m_ready[running]->m_announced)
        ++running;
    while (m_ready.size() > running)
        m_ready.pop_back();
}

void CLI_execution_context::per_frame()
{
    // Commands an outer frame is running stay in front; this frame works on what follows them.
    ++m_frames;
    const size_t first = m_running;
    const auto front = [&]() { return m_ready.begin() + static_cast<std::ptrdiff_t>(first); };
    if (!m_skip_prefixes.empty()) {
        for (;;) {
            make_commands();
            if (m_ready.size() <= first)
                break;
            const std::string& text = (*front())->text();
            const bool wanted = std::any_of(m_skip_prefixes.begin(), m_skip_prefixes.end(),
                [&](const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; });
            if (wanted)
                break;
            m_ready.erase(front());
        }
        m_skip_prefixes.clear();
        for (auto it = m_insert_first.rbegin(); it != m_insert_first.rend(); ++it)
            m_ready.insert(front(), std::move(*it));
        m_insert_first.clear();
    }

    const ktim_class& timer = get_ktim();
    while (m_ready.size() > first || !m_pending.empty()) {
        make_commands();
        if (m_ready.size() <= first)
            return;
        CLI_command* command = front()->get();
        CLI_output_pipe* pipe = command->pipe();
        if (!command->m_announced) {
            command->announcing();
            command->m_announced = true;
            if (command->m_words_hidden && !command->m_entered_line.empty())
                entered_line_hidden(command->m_entered_line);
            wipe(command->m_entered_line);
            command->m_start_sim_time = timer.simulated_time();
            command->m_start_wall_time = timer.real_time();
            if (cli_timing_enabled)
                pipe->printf("\n(Start @%.2lf sim, %.2lf wall)\n", command->m_start_sim_time, command->m_start_wall_time);
            pipe->printf("Executing:     %s\n", command->text().c_str());
            pipe->flush();
            UTL_filtered_fprintf(stderr, "Executing:     %s\n", command->text().c_str());
            pipe->flush();
            std::fflush(stderr);
        }
        cli_current_script_line = command->script_line();
        cli_current_script_file = command->script_file();
        const unsigned frames_before = m_frames;
        {
            struct running_scope {
                size_t& count;
                explicit running_scope(size_t& c) : count(c) { ++count; }
                ~running_scope() { --count; }
            } scope(m_running);
            refusal_scope refusal;
            command->per_frame();
            if (refusal.here.refused && !command->m_refused) {
                command->m_refused = true;
                command->m_refused_expected = std::move(refusal.here.expected);
                command->m_refused_found = std::move(refusal.here.found);
            }
        }
        // Frames that ran inside the step (an alert's) have served the commands after it for this frame.
        const bool nested = m_frames != frames_before;
        cli_current_script_line = 0;
        cli_current_script_file.clear();
        // A command that refused its arguments ends here, failed; it may end the run.
        if (command->m_refused)
            cli_report_refused_arguments(pipe, command->text(), command->m_refused_expected, command->m_refused_found,
                command->script_file(), command->script_line());
        else if (!command->is_done())
            return;
        if (cli_timing_enabled)
            pipe->printf("(End @%.2lf, duration %.2lf sim, %.2lf wall)\n", timer.simulated_time(),
                command->elapsed_time(), timer.real_time() - command->m_start_wall_time);
        m_ready.erase(front());
        if (nested || !m_skip_prefixes.empty())
            return;
    }
}

bool CLI_execution_context::acting() const
{
    if (m_ready.size() > m_running)
        return m_ready[m_running]->acting();
    return !m_pending.empty() || !m_skip_prefixes.empty();
}

// ---- Sessions -------------------------------------------------------------------------------------------------

CLI_session::CLI_session(CLI_output_pipe* pipe) : m_pipe(pipe) { }

bool CLI_session::queue_line(
    const std::string& line, const std::string& script_file, int script_line, CLI_output_pipe* pipe)
{
    return queue(line, script_file, script_line, pipe, std::string::npos);
}

bool CLI_session::queue(
    const std::string& line, const std::string& script_file, int script_line, CLI_output_pipe* pipe, size_t secret_from)
{
    if (!pipe)
        pipe = m_pipe;
    std::vector<std::string> completions;
    CLI_command_factory* factory = CLI_complete_line(trimmed(line), completions, true);
    if (!factory) {
        pipe->printf("Command not found: '%s'.\n", CLI_line_for_not_found(line, secret_from).c_str());
        return false;
    }
    pending_entry entry;
    entry.factory = factory;
    CLI_tokenize_line(trimmed(line), entry.words);
    // A password given to a secret command is hidden from here on wherever it stands, not only in the command's text.
    CLI_register_command_secrets(entry.words);
    entry.pipe = pipe;
    entry.script_file = script_file;
    entry.script_line = script_line;
    m_pending.push_back(std::move(entry));
    return true;
}

void CLI_session::move_cursor(size_t to)
{
    // Counted moves: a jump across a long line costs a few bytes, not three a column.
    if (to < m_cursor) {
        const size_t n = m_cursor - to;
        n == 1 ? m_pipe->printf("\x1b[D") : m_pipe->printf("\x1b[%zuD", n);
    } else if (to > m_cursor) {
        const size_t n = to - m_cursor;
        n == 1 ? m_pipe->printf("\x1b[C") : m_pipe->printf("\x1b[%zuC", n);
    }
    m_cursor = to;
    m_work += 1;
}

size_t CLI_session::secret_start()
{
    // The line's own place is kept up to date also while the whole line is hidden: it outlasts that.
    const size_t own = own_secret_start();
    return m_rest_of_secret ? 0 : own;
}

size_t CLI_session::own_secret_start()
{
    if (m_secret_version != m_line_version) {
        if (m_current_line->empty()) {
            m_secret_floor = std::string::npos;
            m_secret_scan.reset();
        }
        const size_t read_before = m_secret_scan.read();
        m_secret_start = std::min(m_secret_scan.advance(*m_current_line), m_secret_floor);
        m_secret_floor = m_secret_start;
        m_secret_version = m_line_version;
        m_work += m_secret_scan.read() - read_before;
    }
    return m_secret_start;
}

void CLI_session::replace(size_t at, size_t removed, std::string_view text, size_t cursor_after)
{
    const size_t secret_before = secret_start();
    std::string& line = *m_current_line;
    CLI_line_edit edit;
    edit.at = at;
    edit.removed = removed;
    edit.inserted = text.size();
    edit.old_length = line.size();
    edit.cursor_before = m_cursor;
    edit.cursor_after = cursor_after;
    if (removed > 0 || !text.empty())
        m_secret_scan.edited(at);
    line.replace(at, removed, text);
    // Bytes taken out in front of the '*' move what was typed as a secret left: the place where they begin
    // follows it. Bytes put in front leave the place, so that what slides under it shows as '*' too.
    if (m_secret_floor != std::string::npos && at < m_secret_floor)
        m_secret_floor = at + removed >= m_secret_floor ? at : m_secret_floor - removed;
    // The string moves the bytes behind the change.
    m_work += line.size() - at + 1;
    m_cursor = cursor_after;
    changed();
    const size_t secret = secret_start();
    if (secret == std::string::npos && secret_before == std::string::npos) {
        m_pipe->redraw_line(line, edit);
        return;
    }
    if (secret != secret_before || (edit.inserted != edit.removed && edit.at < secret)) {
        // The '*' begin elsewhere now, or the bytes behind the change move across where they begin: the
        // terminal shows the rest of the line anew.
        edit.at = std::min({ edit.at, secret, secret_before });
        edit.removed = edit.old_length - edit.at;
        edit.inserted = line.size() - edit.at;
    }
    m_work += line.size();
    m_pipe->redraw_line(shown_line(line, secret), edit);
}

void CLI_session::switch_line(std::list<std::string>::iterator to)
{
    const std::string& old_line = *m_current_line;
    const std::string& new_line = *to;
    const size_t old_secret = secret_start();
    const size_t cursor_before = m_cursor;
    if (to != m_current_line) {
        // A line left with '*' on it keeps them where they began, whatever its words read as now: it once held
        // a secret. The line it goes to takes up its own.
        const size_t left_secret = own_secret_start();
        if (left_secret != std::string::npos)
            m_secret_lines[&*m_current_line] = left_secret;
        forget_secret_start();
        if (const auto kept = m_secret_lines.find(&*to); kept != m_secret_lines.end()) {
            m_secret_floor = kept->second;
            m_secret_lines.erase(kept);
        }
    }
    m_current_line = to;
    m_cursor = new_line.size();
    changed();
    const size_t new_secret = secret_start();
    // What the terminal shows of both lines is compared: secret bytes are all '*' there.
    const auto shown_byte
        = [](const std::string& line, size_t secret, size_t i) { return i >= secret ? '*' : line[i]; };
    const size_t shorter = std::min(old_line.size(), new_line.size());
    size_t same = 0;
    while (same < shorter && shown_byte(old_line, old_secret, same) == shown_byte(new_line, new_secret, same))
        ++same;
    CLI_line_edit edit;
    edit.at = same;
    edit.removed = old_line.size() - same;
    edit.inserted = new_line.size() - same;
    edit.old_length = old_line.size();
    edit.cursor_before = cursor_before;
    edit.cursor_after = new_line.size();
    m_work += same + edit.inserted + 1;
    if (new_secret == std::string::npos) {
        m_pipe->redraw_line(new_line, edit);
        return;
    }
    m_work += new_line.size();
    m_pipe->redraw_line(shown_line(new_line, new_secret), edit);
}

void CLI_session::refuse_long_line()
{
    m_pipe->printf("\nERROR: Line refused: longer than %zu bytes. The rest of it is dropped up to its end.\n",
        cli_max_line_length);
    m_refusing_line = true;
    forget_secret_start();
    std::string& line = *m_current_line;
    line.clear();
    line.shrink_to_fit();
    m_cursor = 0;
    changed();
}

void CLI_session::handle_key(int key)
{
    m_work += 1;
    std::string& line = *m_current_line;
    if (m_refusing_line && key != cli_key_enter)
        return;
    switch (key) {
    case cli_key_home:
        move_cursor(0);
        return;
    case cli_key_end:
        move_cursor(line.size());
        return;
    case cli_key_backspace:
    case cli_key_delete:
        if (!line.empty() && m_cursor > 0)
            replace(m_cursor - 1, 1, {}, m_cursor - 1);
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
        if (m_cursor > 0)
            move_cursor(m_cursor - 1);
        return;
    case cli_key_right:
        if (m_cursor < line.size())
            move_cursor(m_cursor + 1);
        return;
    case cli_key_up:
        if (m_current_line != m_history.begin())
            switch_line(std::prev(m_current_line));
        return;
    case cli_key_down:
        // On the last line this repaints it as it is.
        switch_line(std::next(m_current_line) != m_history.end() ? std::next(m_current_line) : m_current_line);
        return;
    default:
        break;
    }
    if (line.size() >= cli_max_line_length) {
        refuse_long_line();
        return;
    }
    const char c = static_cast<char>(key);
    if (m_cursor == line.size()) {
        m_secret_scan.edited(line.size());
        line += c;
        ++m_cursor;
        changed();
        // A byte added at the end moves no word before it: the secret words begin where they did, or with this
        // byte.
        m_pipe->printf("%c", secret_start() < line.size() ? '*' : c);
    } else {
        replace(m_cursor, 0, std::string_view(&c, 1), m_cursor + 1);
    }
}

void CLI_session::cut_line()
{
    m_work += 1;
    enter(true);
}

void CLI_session::enter(bool cut)
{
    m_pipe->printf("\n");
    const size_t secret = m_refusing_line ? std::string::npos : secret_start();
    const bool rest_of_secret = m_rest_of_secret;
    forget_secret_start();
    if (m_refusing_line) {
        m_refusing_line = false;
        // The refused line leaves no trace: a recalled line that it replaced goes, the last line starts again.
        if (std::next(m_current_line) != m_history.end())
            m_history.erase(m_current_line);
        m_current_line = std::prev(m_history.end());
        m_secret_lines.erase(&*m_current_line);
        wipe(*m_current_line);
        m_cursor = 0;
        changed();
        drop_secret_lines();
        return;
    }
    std::string line = *m_current_line;
    m_work += line.size();
    if (!line.empty()) {
        // A secret that a return inside the line cut runs with no part of it: the rest comes as the next line.
        m_work += line.size();
        const bool secret_cut = cut
            && (rest_of_secret || CLI_secret_words_start(line) != std::string::npos || CLI_secret_left_open(line));
        size_t waiting_bytes = 0;
        for (const pending_entry& entry : m_pending)
            for (const std::string& word : entry.words)
                waiting_bytes += word.size() + 1;
        bool queued = false;
        if (secret_cut)
            m_pipe->printf("Command not found: '%s'.\n", CLI_line_for_not_found(line, secret).c_str());
        else if (m_pending.size() >= cli_max_waiting_lines || waiting_bytes + line.size() > cli_max_waiting_bytes)
            m_pipe->printf("ERROR: Line refused: %zu lines are waiting to run already.\n", m_pending.size());
        else
            queued = queue(line, std::string(), 0, nullptr, secret);
        // Its commands learn where their text goes only when they start: one may find the line as secret then.
        if (queued && secret == std::string::npos)
            m_pending.back().entered_line = line;
        // A line that did not run and left its secret open, or that a return cut: the next line is taken for the
        // rest.
        m_work += line.size();
        m_rest_of_secret = !queued && (secret_cut || CLI_secret_left_open(line));
    }
    if (secret != std::string::npos) {
        // A secret line leaves no trace in the history: Up never brings it back. A recalled line edited into one
        // goes with it, and the line being typed starts again, as after any Enter.
        wipe(line);
        wipe(*m_current_line);
        if (std::next(m_current_line) != m_history.end())
            m_history.erase(m_current_line);
        m_current_line = std::prev(m_history.end());
        m_secret_lines.erase(&*m_current_line);
        wipe(*m_current_line);
        m_cursor = 0;
        changed();
        drop_secret_lines();
        return;
    }
    if (std::next(m_current_line) != m_history.end()) {
        // The line being typed gives way to the recalled line entered.
        if (m_secret_lines.erase(&m_history.back()) > 0)
            wipe(m_history.back());
        m_history.back() = line;
    }
    drop_secret_lines();
    m_history.emplace_back();
    // The oldest lines go first; the line being typed always stays.
    size_t bytes = 0;
    for (const std::string& kept : m_history)
        bytes += kept.size();
    while (m_history.size() > 1 && (m_history.size() > cli_max_history_lines || bytes > cli_max_history_bytes)) {
        bytes -= m_history.front().size();
        m_history.pop_front();
    }
    m_current_line = std::prev(m_history.end());
    m_cursor = 0;
    changed();
}

void CLI_session::drop_secret_lines()
{
    for (auto it = m_history.begin(); it != m_history.end() && !m_secret_lines.empty();) {
        if (it != m_current_line && m_secret_lines.erase(&*it) > 0) {
            wipe(*it);
            it = m_history.erase(it);
        } else {
            ++it;
        }
    }
    m_secret_lines.clear();
}

void CLI_session::entered_line_hidden(const std::string& line)
{
    for (auto it = m_history.begin(); it != m_history.end();) {
        m_work += it->size();
        if (*it != line) {
            ++it;
        } else if (it == m_current_line) {
            // Kept as a line left with '*' from its end on; what the terminal shows of it stays as it is.
            m_secret_floor = std::min(m_secret_floor, it->size());
            changed();
            ++it;
        } else {
            m_secret_lines.erase(&*it);
            wipe(*it);
            it = m_history.erase(it);
        }
    }
}

void CLI_session::complete()
{
    std::string& line = *m_current_line;
    if (m_completed_version != m_line_version) {
        (void)CLI_complete_line(line, m_completions, false);
        m_completion_prefix = common_prefix(m_completions);
        m_completion_as_long = std::any_of(
            m_completions.begin(), m_completions.end(), [&](const std::string& c) { return c.size() == line.size(); });
        const size_t shorter = std::min(line.size(), m_completion_prefix.size());
        m_completion_same = static_cast<size_t>(
            std::mismatch(line.begin(), line.begin() + static_cast<ptrdiff_t>(shorter), m_completion_prefix.begin())
                .first
            - line.begin());
        m_completed_version = m_line_version;
        m_work += line.size() + m_completion_prefix.size();
        for (const std::string& completion : m_completions)
            m_work += completion.size();
    }
    if (m_completions.empty()) {
        m_pipe->bell();
        return;
    }
    const std::string& prefix = m_completion_prefix;
    const size_t same = m_completion_same;
    const bool unchanged = same == line.size() && same == prefix.size();
    if (!unchanged || m_completions.size() == 1 || m_completion_as_long) {
        // Only what differs from the line is repainted; a line that already is the completion just gets its
        // cursor at the end, and the answer stays valid for the next Tab.
        const uint64_t version = m_line_version;
        replace(same, line.size() - same, std::string_view(prefix).substr(same), prefix.size());
        if (unchanged)
            m_line_version = version;
        return;
    }
    m_pipe->printf("\n");
    std::map<unsigned char, std::vector<std::string>> groups;
    for (const std::string& completion : m_completions)
        groups[static_cast<unsigned char>(completion[line.size()])].push_back(completion);
    for (const auto& [byte, group] : groups) {
        const std::string shown = common_prefix(group).substr(line.size());
        m_work += shown.size();
        m_pipe->printf("  %s\n", shown.c_str());
    }
    m_work += line.size();
    m_pipe->printf("%s", shown_line(line, secret_start()).c_str());
}

void CLI_refuse_arguments(
    CLI_output_pipe* pipe, const std::string& message, const std::string& expected, const std::string& found)
{
    pipe->printf("ERROR: %s\n", message.c_str());
    if (g_refusal && !g_refusal->refused) {
        g_refusal->refused = true;
        g_refusal->expected = expected;
        g_refusal->found = found;
    }
}

bool CLI_parse_seconds(CLI_output_pipe* pipe, const std::string& word, double& seconds)
{
    char* end = nullptr;
    seconds = std::strtod(word.c_str(), &end);
    if (word.empty() || end != word.c_str() + word.size() || !std::isfinite(seconds) || seconds < 0) {
        CLI_refuse_arguments(
            pipe, "'" + word + "' is not a number of seconds.", "a number of seconds", "'" + word + "'");
        seconds = 0;
        return false;
    }
    return true;
}
