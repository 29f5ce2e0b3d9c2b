#pragma once
// What the programs we start write into a pipe of ours (the desktop's opener, and a browser it leaves running with
// that pipe as its output), read line by line and kept within bounds on its way to the log or standard error.
//
// Such a program can write without end: a browser holds the opener's pipe for as long as it runs. Two bounds keep
// its output from filling the user's disk or showing a piece of a password:
// - A line is held whole up to helper_output_hold_bytes, however it arrives (in one read or many, with a line end or
//   ended by the pipe's end), passed through the output filter whole, and only then cut to helper_output_shown_bytes,
//   no more than the log keeps of a line. No part of a line is ever filtered apart from the rest of it. What a line
//   holds beyond the hold bound is dropped as it comes: a secret that straddles the bound lies far beyond the cut.
// - The lines kept cost the log at most helper_output_bytes_per_minute, process-wide, however many programs write at
//   once; the lines beyond it are left out and counted (lines and bytes), with the bytes dropped beyond the hold
//   bound. The counts are noted once a minute at most, as the loopback listener notes its counts: the first note at
//   once, the next when a minute has passed since the last one, and what is counted when a program's output ends
//   at that end, so that no count is lost.
// The reader drains its pipe all the while, so a program's writes never wait for us; a line left out costs a look
// for its line end and a copy of at most the hold bound.
//
// Any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

// How much of a line is held to be filtered whole, and how much of it is kept once filtered.
inline constexpr size_t helper_output_hold_bytes = 64 * 1024;
inline constexpr size_t helper_output_shown_bytes = 8 * 1024;
// What the lines kept may cost the log each minute, and what a kept line costs beyond its bytes (the prefix the log
// writes before it, and its line end).
inline constexpr size_t helper_output_bytes_per_minute = 256 * 1024;
inline constexpr size_t helper_output_line_overhead = 32;
inline constexpr auto helper_output_note_interval = std::chrono::minutes(1);

// What was left out since the last note.
struct helper_output_left_out {
    size_t lines = 0; // lines of which nothing was kept
    size_t bytes = 0; // their bytes, and those dropped beyond the hold bound; line ends are not counted

    bool operator==(const helper_output_left_out&) const = default;
};

// The budget that the kept lines share, and the counts of what it left out. The process has one
// (helper_output_process_budget); a test of the rules makes its own and passes the times.
class helper_output_budget {
public:
    using clock_type = std::chrono::steady_clock;

    explicit helper_output_budget(size_t bytes_per_minute = helper_output_bytes_per_minute)
        : m_bytes_per_minute(bytes_per_minute)
    {
    }
    helper_output_budget(const helper_output_budget&) = delete;
    helper_output_budget& operator=(const helper_output_budget&) = delete;

    // Charges a line of `size` bytes (held, before the filter) to the minute that runs at `now`, a minute counted from
    // the first line charged after the last minute ended. True when it is to be kept; false when the minute has no
    // room left for it, and it is counted as left out.
    bool take_line(size_t size, clock_type::time_point now);
    // Counts bytes dropped beyond the hold bound of a line.
    void leave_out_bytes(size_t bytes);
    // The counts to note at `now`, taken: those not yet noted, when no note was written yet or the last one is
    // helper_output_note_interval old, or at once when `at_end` (a program's output ended). None when nothing is
    // counted or the note is not due.
    std::optional<helper_output_left_out> take_note(clock_type::time_point now, bool at_end);
    // When the counts not yet noted are due; none while nothing is counted.
    std::optional<clock_type::time_point> next_note_at() const;

    // Tests only (helper_output_fresh_budget): nothing charged, counted or noted. While no reader uses the budget.
    void reset();

private:
    mutable std::mutex m_lock;
    const size_t m_bytes_per_minute;
    // Guarded by m_lock:
    std::optional<clock_type::time_point> m_minute_started;
    size_t m_charged = 0; // in the minute that runs
    helper_output_left_out m_left_out;
    std::optional<clock_type::time_point> m_noted;
};

// The budget every program's output shares. Never destroyed: a reader thread can outlive the process's orderly end.
helper_output_budget& helper_output_process_budget();

// Tests only: the process's budget as at the process's start while the guard lives, and again at its end, so that a
// test that floods it neither finds it spent by an earlier test nor leaves it spent for a later one. While no program
// writes to us.
class helper_output_fresh_budget {
public:
    helper_output_fresh_budget() { helper_output_process_budget().reset(); }
    ~helper_output_fresh_budget() { helper_output_process_budget().reset(); }
    helper_output_fresh_budget(const helper_output_fresh_budget&) = delete;
    helper_output_fresh_budget& operator=(const helper_output_fresh_budget&) = delete;
};

// Where the reader hands what it keeps, on its own thread.
struct helper_output_sink {
    // A line as it may leave the program: filtered, cut to helper_output_shown_bytes, without its line end (nor a
    // carriage return before it), never empty.
    std::function<void(std::string_view line)> line;
    // Counts due for their note.
    std::function<void(const helper_output_left_out& left_out)> left_out;
};

// Reads the pipe until every writer has closed it, handing the sink each line kept and each note due, the last one
// at the end. A program that goes quiet while counts wait is still noted on time: the wait for the pipe ends when
// they are due. The pipe stays open for the caller to close.
void helper_output_read(int pipe, helper_output_budget& budget, const helper_output_sink& sink);
