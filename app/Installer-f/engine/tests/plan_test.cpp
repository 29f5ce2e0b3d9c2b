/*
 * Checks how planning turns a manifest and the signatures found on disk into an install and a
 * remove flag for each file. A test fills the process-wide installer directory, may install a
 * handler that plays the user, runs the planning on a run built over that same directory, and
 * reads the flags back from the selected build's records. The questions put to the handler are
 * noted, so a test can tell a file that was decided silently from one that was asked about.
 * Directory and install scope are global state, which is why the fixture resets both after each
 * test.
 */
#include "app/Installer-f/engine/ins_install_run.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "core/installer/ins_totals.h"
#include "core/installer/installer_directory.h"
#include "core/installer/scenery_regions.h"

#include <gtest/gtest.h>
#include <optional>
#include <utility>
#include <vector>

namespace {

// One manifest path: its versions' signatures (the last one is the selected build's) and what is on disk.
struct planned_file {
    std::string path;
    // A last entry of "GONE" means the selected build no longer has the file; earlier entries are
    // official versions the planner still recognises on disk.
    std::vector<std::string> versions;
    // "NONE" stands for a file that is absent; a signature found in none of the versions stands
    // for one the user changed.
    std::string have;
    double install_kb = 4;
    double download_kb = 1;
};

// One question put to the handler: whether to delete the changed file when delete_mode is set,
// otherwise whether to overwrite it.
struct asked {
    std::string path;
    bool delete_mode;
};

class plan_test : public ::testing::Test {
protected:
    // The trailing slash matters: the paths in questions and log lines are this folder with the
    // manifest path straight after it.
    plan_test() { m_session.install_folder = "/games/Corvida 12/"; }
    // The scope is put back as well because one test changes the program-wide setting, which would
    // otherwise carry over into later tests.
    ~plan_test() override
    {
        get_installer_directory().clear();
        ins_set_install_scope(1, 1, 0);
    }

    void set_manifest(const std::vector<planned_file>& files)
    {
        installer_directory& dir = get_installer_directory();
        dir.clear();
        // The records below get builds 1, 2 and so on, all under 100, so the last version listed
        // is the one in force for the selected build.
        dir.selected_build = static_cast<int32_t>(files.empty() ? 1 : 100);
        for (const planned_file& f : files) {
            std::vector<ins_file_record> group;
            int32_t build = 1;
            for (const std::string& signature : f.versions) {
                ins_file_record r;
                r.build = build++;
                r.path = f.path;
                r.signature = signature;
                r.install_kb = f.install_kb;
                r.download_kb = f.download_kb;
                r.have_signature = f.have;
                // 7 is a value no test expects from planning, so it shows both that old flags are
                // overwritten and, after a cancel, which records were never reached.
                r.install = 7; // stale flags from an earlier run
                r.remove = 7;
                group.push_back(r);
            }
            dir.groups.push_back(std::move(group));
        }
    }

    // The reference points into the global directory and dies with the next set_manifest, which
    // clears it.
    ins_file_record& record(size_t i) { return get_installer_directory().file_for_selected_build(i); }
    std::pair<int32_t, int32_t> flags(size_t i) { return { record(i).install, record(i).remove }; }

    // Answers the questions from a list, in order, and notes each one.
    void answer_with(std::vector<int32_t> answers)
    {
        m_answers = std::move(answers);
        // emplace destroys the previous scoped handler before it builds the new one, so the two
        // never overlap.
        m_answering.emplace(ins_plan_services { [this](const std::string& path, bool delete_mode) {
            m_asked.push_back({ path, delete_mode });
            // The answer is picked by the number of questions noted so far, not since the last
            // answer_with. A test that sets a second list after questions were asked has to clear
            // m_asked first. Past the end of the list the answer is to keep the file.
            const size_t n = m_asked.size() - 1;
            return n < m_answers.size() ? m_answers[n] : int32_t { ins_modified_keep };
        } });
    }

    ins_install_run m_run { ins_session {}, get_installer_directory() };
    // Bound to the session inside m_run, so m_run has to be declared first; changes made here are
    // what the planning sees.
    ins_session& m_session = m_run.session;
    std::vector<asked> m_asked;
    std::vector<int32_t> m_answers;
    // Declared last and so destroyed first, while the lists its handler writes to and reads from
    // still exist.
    std::optional<UTL_scoped_services<ins_plan_services>> m_answering;
};

// The pairs are in the order of flags(): install first, then remove.
constexpr std::pair<int32_t, int32_t> no_action { 0, 0 };
constexpr std::pair<int32_t, int32_t> to_install { 1, 0 };
constexpr std::pair<int32_t, int32_t> to_remove { 0, 1 };

} // namespace

TEST_F(plan_test, each_file_gets_the_action_its_state_calls_for)
{
    set_manifest({
        { "gone_and_absent.txt", { "a1", "GONE" }, "NONE" },
        { "new.txt", { "n1" }, "NONE" },
        { "current.txt", { "c1", "c2" }, "c2" },
        { "older.txt", { "o1", "o2" }, "o1" },
        { "dropped.txt", { "d1", "GONE" }, "d1" },
        { "user_changed.txt", { "u1" }, "edited" },
        { "user_changed_dropped.txt", { "x1", "GONE" }, "edited" },
    });
    // With an empty list each question is answered with keep.
    answer_with({});

    // With questions off, a changed file is treated like an official one: overwritten if the build
    // has it, removed if the build dropped it.
    ASSERT_TRUE(ins_plan_file_actions(m_run, false));
    const std::pair<int32_t, int32_t> without_asking[]
        = { no_action, to_install, no_action, to_install, to_remove, to_install, to_remove };
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(flags(i), without_asking[i]) << record(i).path;
    EXPECT_TRUE(m_asked.empty());

    // Asked, the user keeps both changed files; an older official version is replaced without a question.
    ASSERT_TRUE(ins_plan_file_actions(m_run, true));
    const std::pair<int32_t, int32_t> asking[]
        = { no_action, to_install, no_action, to_install, to_remove, no_action, no_action };
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(flags(i), asking[i]) << record(i).path;
    // Only the two files with the unknown signature "edited" lead to a question. dropped.txt still
    // has the official "d1", so it is removed without one.
    ASSERT_EQ(m_asked.size(), 2u);
    EXPECT_EQ(m_asked[0].path, "/games/Corvida 12/user_changed.txt");
    EXPECT_FALSE(m_asked[0].delete_mode);
    EXPECT_TRUE(m_asked[1].delete_mode);
}

TEST_F(plan_test, a_changed_file_nobody_could_answer_for_is_kept_logged_and_counted)
{
    set_manifest({
        { "user.prf", { "p1" }, "edited" },
        { "Resources/old.ini", { "o1", "GONE" }, "edited" },
        { "Resources/keep.ini", { "k1" }, "edited" },
    });
    log_scope log;
    // No handler at all, then a dialog nobody answered; a changed file the user did answer for is not counted.
    ASSERT_TRUE(ins_plan_file_actions(m_run, true));
    EXPECT_EQ(flags(0), no_action);
    EXPECT_EQ(flags(1), no_action);
    EXPECT_EQ(flags(2), no_action);
    EXPECT_EQ(ins_changed_files_kept_unasked(m_run), 3);
    answer_with({ ins_modified_unanswered, ins_modified_unanswered, ins_modified_keep });
    ASSERT_TRUE(ins_plan_file_actions(m_run, true));
    EXPECT_EQ(flags(0), no_action);
    EXPECT_EQ(flags(1), no_action);
    EXPECT_EQ(flags(2), no_action);
    // The count starts afresh with each planning that may ask: two unanswered here, not added to
    // the three from before.
    EXPECT_EQ(ins_changed_files_kept_unasked(m_run), 2);
    EXPECT_EQ(ins_kept_files_note(&m_run),
        "\n\nThe installer kept 2 files that you changed as they were, because it could not ask you what to do with "
        "them.");
    const std::string text = log.text();
    EXPECT_NE(text.find("I/INS: Kept the changed file /games/Corvida 12/user.prf: nobody could be asked whether to "
                        "overwrite it\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("I/INS: Kept the changed file /games/Corvida 12/Resources/old.ini: nobody could be asked "
                        "whether to delete it\n"),
        std::string::npos)
        << text;
    // Three lines come from the run without a handler and two from the unanswered dialogs, as the
    // log holds both runs.
    size_t kept_lines = 0;
    for (size_t at = text.find("Kept the changed file"); at != std::string::npos;
         at = text.find("Kept the changed file", at + 1))
        ++kept_lines;
    EXPECT_EQ(kept_lines, 5u) << "three unanswered, then two: an answered file is not reported";

    // Planning without questions leaves the count of the install's own planning; one file is said singly.
    ASSERT_TRUE(ins_plan_file_actions(m_run, false));
    EXPECT_EQ(ins_changed_files_kept_unasked(m_run), 2);
    // Three questions are already noted. Without this the next one would have index 3, past the
    // end of the new list, and all three files would get the default keep instead of these
    // answers.
    m_asked.clear();
    answer_with({ ins_modified_keep, ins_modified_unanswered, ins_modified_replace });
    ASSERT_TRUE(ins_plan_file_actions(m_run, true));
    EXPECT_EQ(ins_changed_files_kept_unasked(m_run), 1);
    EXPECT_EQ(ins_kept_files_note(&m_run),
        "\n\nThe installer kept 1 file that you changed as it was, because it could not ask you what to do with it.");
    m_asked.clear();
    answer_with({ ins_modified_keep, ins_modified_keep, ins_modified_replace });
    ASSERT_TRUE(ins_plan_file_actions(m_run, true));
    EXPECT_EQ(ins_changed_files_kept_unasked(m_run), 0);
    EXPECT_EQ(ins_kept_files_note(&m_run), "");
}

TEST_F(plan_test, a_folder_answer_covers_that_folder_only)
{
    set_manifest({
        { "A/one.txt", { "1" }, "edited" },
        { "A/two.txt", { "2" }, "edited" },
        { "A/sub/three.txt", { "3" }, "edited" },
        { "B/four.txt", { "4" }, "edited" },
        { "B/five.txt", { "5" }, "edited" },
    });
    // Three answers serve five files: the first covers both files directly in A/, the second only
    // A/sub/three.txt, and the third both files in B/.
    answer_with({ ins_modified_replace_folder, ins_modified_keep, ins_modified_keep_folder });
    ASSERT_TRUE(ins_plan_file_actions(m_run, true));
    EXPECT_EQ(flags(0), to_install);
    EXPECT_EQ(flags(1), to_install); // same folder, not asked
    EXPECT_EQ(flags(2), no_action); // a sub-folder is asked about again
    EXPECT_EQ(flags(3), no_action);
    EXPECT_EQ(flags(4), no_action);
    ASSERT_EQ(m_asked.size(), 3u);
    EXPECT_EQ(m_asked[1].path, "/games/Corvida 12/A/sub/three.txt");
}

TEST_F(plan_test, cancelling_stops_the_planning_where_it_was)
{
    set_manifest({
        { "one.txt", { "1" }, "edited" },
        { "two.txt", { "2" }, "edited" },
        { "three.txt", { "3" }, "edited" },
        { "four.txt", { "4" }, "NONE" },
    });
    answer_with({ ins_modified_replace, ins_modified_keep, ins_modified_cancel });
    EXPECT_FALSE(ins_plan_file_actions(m_run, true));
    EXPECT_EQ(flags(0), to_install);
    EXPECT_EQ(flags(1), no_action);
    // The file whose question was cancelled ends with no action, while the decisions made before
    // it stay in place.
    EXPECT_EQ(flags(2), no_action);
    EXPECT_EQ(flags(3), std::make_pair(7, 7)); // not reached
}

TEST_F(plan_test, scenery_of_an_unselected_region_is_removed)
{
    set_manifest({ { "Scenery/+40-010/a.scn", { "s1" }, "s1" }, { "Scenery/+50-010/b.scn", { "t1" }, "NONE" },
        { "Scenery/+60-010/c.scn", { "u1" }, "NONE" } });
    for (size_t i = 0; i < 3; ++i) {
        record(i).is_scenery = 1;
        record(i).west = record(i).east = 17;
        record(i).south = record(i).north = static_cast<int32_t>(13 + i);
    }
    record(1).north = 16; // a box over two rows, the second one selected
    // Only row 16 of column 17 is selected. Record 1 reaches from 14 to 16 and so touches it;
    // records 0 and 2 sit at 13 and 15. Of those two only record 0 is on disk, so only it needs
    // removing.
    ins_region_set(m_session.selected_regions, 17, 16, 1);
    ASSERT_TRUE(ins_plan_file_actions(m_run, true));
    EXPECT_EQ(flags(0), to_remove);
    EXPECT_EQ(flags(1), to_install);
    EXPECT_EQ(flags(2), no_action);
}

TEST_F(plan_test, the_scope_and_the_target_system_pick_the_records)
{
    set_manifest({ { "any.txt", { "1" }, "NONE" }, { "win.dll", { "2" }, "NONE" }, { "mac.dylib", { "3" }, "NONE" },
        { "extra_10.txt", { "4" }, "NONE" }, { "extra_20.txt", { "5" }, "NONE" } });
    record(1).os = ins_os_windows;
    record(2).os = ins_os_mac;
    record(3).optional_kind = 0x10;
    record(4).optional_kind = 0x20;

    const struct {
        int32_t os;
        int32_t optional;
        // One entry per record in manifest order. In the last case a target of all systems takes
        // in neither system's own file, only the one without a system.
        bool want[5];
    } cases[] = {
        { ins_os_windows, 0, { true, true, false, false, false } },
        { ins_os_mac, 1, { true, false, true, true, true } },
        { ins_os_all, 0, { true, false, false, false, false } },
    };
    for (const auto& c : cases) {
        m_session.target_os = c.os;
        m_session.scope = ins_make_install_scope(1, 1, c.optional);
        ASSERT_TRUE(ins_plan_file_actions(m_run, false));
        for (size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(std::to_string(c.os) + " " + record(i).path);
            EXPECT_EQ(ins_file_in_scope(m_run, static_cast<int32_t>(i)), c.want[i]);
            // None of the files is on disk, so being in scope is enough to install. The cases
            // share one manifest, so win.dll, flagged in the first, must be cleared again by the
            // second.
            EXPECT_EQ(record(i).install, c.want[i] ? 1 : 0);
        }
    }
    // The wizard's choice is program-wide; an install takes it into its session when it starts.
    ins_set_install_scope(0, 1, 0);
    EXPECT_FALSE(ins_file_in_scope(ins_install_run(ins_capture_session(), get_installer_directory()), 0));
    EXPECT_TRUE(ins_scope_includes_scenery());
}

TEST_F(plan_test, progress_shares_follow_the_sizes_on_disk)
{
    set_manifest({ { "a.txt", { "1" }, "1", 50 }, { "b.txt", { "2" }, "NONE", 100 }, { "c.txt", { "3" }, "NONE", 300 },
        { "d.txt", { "4" }, "4", 50 } });
    ASSERT_TRUE(ins_plan_file_actions(m_run, false));
    EXPECT_FLOAT_EQ(record(0).progress_share, 0.0f);
    EXPECT_FLOAT_EQ(record(1).progress_share, 0.0f);
    // A share is the part of the install size that comes before the record. Only b.txt and c.txt
    // are installed, 400 KB together, so c.txt starts at 100 / 400 and d.txt at 400 / 400.
    // Download sizes, 1 each here, would have given c.txt 0.5.
    EXPECT_FLOAT_EQ(record(2).progress_share, 0.25f);
    EXPECT_FLOAT_EQ(record(3).progress_share, 1.0f);

    // With nothing to install the total size is zero and cannot be divided by; the lone record is
    // expected halfway.
    set_manifest({ { "a.txt", { "1" }, "1" } });
    ASSERT_TRUE(ins_plan_file_actions(m_run, false));
    EXPECT_FLOAT_EQ(record(0).progress_share, 0.5f);
}

TEST_F(plan_test, the_totals_sum_up_the_plan)
{
    set_manifest({ { "a.txt", { "1" }, "NONE", 1000, 1000 }, { "b.txt", { "2" }, "edited", 600, 500 },
        { "c.txt", { "3", "GONE" }, "3" }, { "d.txt", { "4" }, "4" } });
    answer_with({ ins_modified_cancel }); // never asked: the totals plan without questions
    ins_update_install_totals(m_session);
    EXPECT_TRUE(m_asked.empty());
    // a.txt and the changed b.txt are installed: 1000 + 500 to download, 1000 + 600 on disk. The
    // removed c.txt and the current d.txt add nothing to either sum.
    EXPECT_DOUBLE_EQ(ins_install_totals.download_kb, 1500);
    EXPECT_DOUBLE_EQ(ins_install_totals.install_kb, 1600);
    EXPECT_EQ(ins_install_totals.install_count, 2);
    EXPECT_EQ(ins_install_totals.remove_count, 1);
}
