// The bounds on what the programs we start write: a line held whole across the reads it came in, filtered whole and
// then cut; the budget a minute and the notes of what it left out, the first at once and the rest a minute apart.

#include "core/types/output_filter.h"
#include "platform/helper_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

static void PrintTo(const helper_output_left_out& left_out, std::ostream* out)
{
    *out << "{ " << left_out.lines << " lines, " << left_out.bytes << " bytes }";
}

namespace {

using clock_type = helper_output_budget::clock_type;

// What a reader handed on.
struct handed {
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<helper_output_left_out> notes;
};

// Writes each piece into a pipe that helper_output_read reads on a thread, the next piece only once the reader has
// taken all of the one before (the pipe holds nothing), so each piece comes in reads of its own.
void read_pieces(const std::vector<std::string>& pieces, helper_output_budget& budget, handed& out)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const helper_output_sink sink {
        .line =
            [&out](std::string_view line) {
                std::lock_guard guard(out.lock);
                out.lines.emplace_back(line);
            },
        .left_out =
            [&out](const helper_output_left_out& left_out) {
                std::lock_guard guard(out.lock);
                out.notes.push_back(left_out);
            },
    };
    std::thread reader([&] { helper_output_read(ends[0], budget, sink); });
    for (const std::string& piece : pieces) {
        for (size_t written = 0; written < piece.size();) {
            const ssize_t n = ::write(ends[1], piece.data() + written, piece.size() - written);
            ASSERT_GT(n, 0);
            written += static_cast<size_t>(n);
        }
        for (int held = 1; held > 0;)
            ASSERT_EQ(::ioctl(ends[0], FIONREAD, &held), 0);
    }
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
}

} // namespace

TEST(helper_output, a_line_is_held_whole_across_reads_then_filtered_whole_then_cut)
{
    UTL_output_filter_add_secret("Help3rSecret42");
    const std::string long_line(helper_output_hold_bytes + 4464, 'y');
    struct read_case {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
        std::vector<helper_output_left_out> notes;
    };
    const read_case cases[] = {
        { "lines in pieces, carriage returns and empty lines dropped, the last without a line end",
            { "ab", "c\r\n\n\r\nd", "e\nf" }, { "abc", "de", "f" }, {} },
        { "a password split between reads", { "proxy http://ann:Help3r", "Secret42@127.0.0.1:3128 in use\n" },
            { "proxy http://ann:{redacted}@127.0.0.1:3128 in use" }, {} },
        // The password lies beyond what is kept of the line: the filter reads it all the same, and the cut shows none
        // of it (a cut first would have left the filter "Help3rSecr" at the line's end, too short a piece to hide).
        { "a password beyond the cut", { std::string(helper_output_shown_bytes - 10, 'x') + "Help3rSecret42\n" },
            { std::string(helper_output_shown_bytes - 10, 'x') + "{redacted}" }, {} },
        // Beyond the hold bound a line is dropped as it comes, counted at once; what was held is kept, cut.
        { "a line beyond the hold bound", { long_line.substr(0, 30000), long_line.substr(30000) + "\nnext\n" },
            { std::string(helper_output_shown_bytes, 'y'), "next" }, { { 0, 4464 } } },
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.what);
        helper_output_budget budget;
        handed out;
        read_pieces(c.pieces, budget, out);
        EXPECT_EQ(out.lines, c.lines);
        EXPECT_EQ(out.notes, c.notes);
    }
}

TEST(helper_output, the_budget_keeps_a_minute_of_lines_and_notes_the_rest_once_a_minute)
{
    // Lines of 1,000 bytes cost 1,032: nineteen fit in 20,000 bytes a minute.
    helper_output_budget budget(20000);
    const auto start = clock_type::now();
    const auto at = [start](int milliseconds) { return start + std::chrono::milliseconds(milliseconds); };
    for (int i = 0; i < 19; ++i)
        EXPECT_TRUE(budget.take_line(1000, at(i * 100))) << i;
    EXPECT_FALSE(budget.next_note_at());
    EXPECT_FALSE(budget.take_note(at(0), true)) << "nothing left out, nothing to note";

    // The first line left out is noted at once.
    EXPECT_FALSE(budget.take_line(1000, at(10000)));
    EXPECT_EQ(budget.next_note_at(), clock_type::time_point::min());
    EXPECT_EQ(budget.take_note(at(10000), false), (helper_output_left_out { 1, 1000 }));

    // The next ones wait for the minute since that note; the bytes dropped beyond a hold bound count with them.
    EXPECT_FALSE(budget.take_line(helper_output_hold_bytes, at(20000)));
    budget.leave_out_bytes(5);
    EXPECT_EQ(budget.next_note_at(), at(70000));
    EXPECT_FALSE(budget.take_note(at(69999), false));
    // The budget's minute started with the first line. A line costs what the cut keeps of it: two of 100,000 bytes
    // fit in the new minute, not three.
    EXPECT_FALSE(budget.take_line(1000, at(59999)));
    EXPECT_TRUE(budget.take_line(100000, at(60000)));
    EXPECT_TRUE(budget.take_line(100000, at(60000)));
    EXPECT_FALSE(budget.take_line(100000, at(60000)));
    EXPECT_EQ(budget.take_note(at(70000), false),
        (helper_output_left_out { 3, helper_output_hold_bytes + 5 + 1000 + 100000 }));
    EXPECT_FALSE(budget.next_note_at());

    // A program's output that ends notes what is counted, however recent the last note.
    EXPECT_FALSE(budget.take_line(100000, at(71000)));
    EXPECT_FALSE(budget.take_note(at(71000), false));
    EXPECT_EQ(budget.take_note(at(71000), true), (helper_output_left_out { 1, 100000 }));
}
