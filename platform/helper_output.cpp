#include "platform/helper_output.h"

#include "core/types/output_filter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using clock_type = helper_output_budget::clock_type;

// The period of the budget (helper_output_bytes_per_minute).
constexpr auto budget_period = std::chrono::minutes(1);

// One pipe's lines: the line being held, handed on whole at its end.
class line_reader {
public:
    line_reader(helper_output_budget& budget, const helper_output_sink& sink)
        : m_budget(budget)
        , m_sink(sink)
    {
    }

    // Bytes as they came from the pipe.
    void take(std::string_view bytes)
    {
        for (;;) {
            const size_t end = bytes.find('\n');
            if (end == std::string_view::npos) {
                hold(bytes);
                return;
            }
            // A line that came whole in this read goes on from the read's buffer, without a copy.
            if (m_held.empty()) {
                finish(bytes.substr(0, end));
            } else {
                hold(bytes.substr(0, end));
                finish(m_held);
                m_held.clear();
            }
            bytes.remove_prefix(end + 1);
        }
    }

    // The pipe ended: its last line, if it had no line end, and what is counted and not yet noted.
    void end()
    {
        finish(m_held);
        m_held.clear();
        note(clock_type::now(), true);
    }

    void note(clock_type::time_point now, bool at_end)
    {
        if (const auto left_out = m_budget.take_note(now, at_end))
            m_sink.left_out(*left_out);
    }

private:
    void hold(std::string_view part)
    {
        const size_t room = helper_output_hold_bytes - m_held.size();
        if (part.size() <= room) {
            m_held.append(part);
            return;
        }
        m_held.append(part.substr(0, room));
        m_budget.leave_out_bytes(part.size() - room);
        note(clock_type::now(), false);
    }

    void finish(std::string_view line)
    {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            return;
        const auto now = clock_type::now();
        if (m_budget.take_line(line.size(), now)) {
            // Filtered whole, then cut: a cut before the filter could leave the filter a password's tail to miss.
            std::string filtered;
            const std::string_view shown = UTL_filter_output(line, filtered) ? std::string_view(filtered) : line;
            m_sink.line(shown.substr(0, helper_output_shown_bytes));
        }
        note(now, false);
    }

    helper_output_budget& m_budget;
    const helper_output_sink& m_sink;
    std::string m_held;
};

// The wait, in whole milliseconds, until `at`: at least 1, so that a wait that ends early is not a busy loop.
int milliseconds_until(clock_type::time_point at, clock_type::time_point now)
{
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
    return static_cast<int>(std::clamp<decltype(wait)>(wait, 1, INT_MAX));
}

} // namespace

bool helper_output_budget::take_line(size_t size, clock_type::time_point now)
{
    // What the log takes of the line, the filter's markers aside, and its prefix.
    const size_t cost = std::min(size, helper_output_shown_bytes) + helper_output_line_overhead;
    std::lock_guard guard(m_lock);
    if (!m_minute_started || now - *m_minute_started >= budget_period) {
        m_minute_started = now;
        m_charged = 0;
    }
    if (m_charged + cost > m_bytes_per_minute) {
        ++m_left_out.lines;
        m_left_out.bytes += size;
        return false;
    }
    m_charged += cost;
    return true;
}

void helper_output_budget::leave_out_bytes(size_t bytes)
{
    std::lock_guard guard(m_lock);
    m_left_out.bytes += bytes;
}

std::optional<helper_output_left_out> helper_output_budget::take_note(clock_type::time_point now, bool at_end)
{
    std::lock_guard guard(m_lock);
    if (m_left_out.lines == 0 && m_left_out.bytes == 0)
        return std::nullopt;
    if (!at_end && m_noted && now - *m_noted < helper_output_note_interval)
        return std::nullopt;
    m_noted = now;
    return std::exchange(m_left_out, {});
}

std::optional<clock_type::time_point> helper_output_budget::next_note_at() const
{
    std::lock_guard guard(m_lock);
    if (m_left_out.lines == 0 && m_left_out.bytes == 0)
        return std::nullopt;
    return m_noted ? *m_noted + helper_output_note_interval : clock_type::time_point::min();
}

void helper_output_budget::reset()
{
    std::lock_guard guard(m_lock);
    m_minute_started.reset();
    m_charged = 0;
    m_left_out = {};
    m_noted.reset();
}

helper_output_budget& helper_output_process_budget()
{
    static helper_output_budget* budget = new helper_output_budget;
    return *budget;
}

void helper_output_read(int pipe, helper_output_budget& budget, const helper_output_sink& sink)
{
    line_reader lines(budget, sink);
    // A pipe's whole buffer at one read: a program that writes without pause costs few reads.
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        if (const auto due = budget.next_note_at()) {
            // Counts wait for their note: the wait for more output ends when it is due, so that a program that
            // goes quiet with the pipe open (a browser) does not hold the note back until its end.
            const auto now = clock_type::now();
            if (*due <= now) {
                lines.note(now, false);
                continue;
            }
            pollfd readable { .fd = pipe, .events = POLLIN, .revents = 0 };
            const int ready = ::poll(&readable, 1, milliseconds_until(*due, now));
            if (ready == 0 || (ready < 0 && errno == EINTR))
                continue;
        }
        const ssize_t got = ::read(pipe, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        lines.take(std::string_view(buffer.data(), static_cast<size_t>(got)));
    }
    lines.end();
}
