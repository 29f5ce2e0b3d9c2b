/*
 * Checks job batches, which are graphs of nodes that can be run repeatedly. Nodes are created with
 * a mode that says where they run, added to the batch or under a parent, and linked by
 * dependencies; a run then returns once the whole graph has finished. The fixture gives each test
 * a new batch, and destroys it before the base fixture is torn down.
 */
#include "job_test_support.h"

#include "core/thread/UTL_thread.h"
#include "core/thread/job_batch.h"

namespace {

struct job_batch_suite : pool_fixture {
    void SetUp() override
    {
        pool_fixture::SetUp();
        batch = job_batch_create();
    }
    void TearDown() override
    {
        job_batch_destroy(batch);
        pool_fixture::TearDown();
    }
    job_batch* batch = nullptr;
};

}

TEST_F(job_batch_suite, private_queue_children_run_on_the_calling_thread_before_run_returns)
{
    const uint32_t caller = UTL_current_thread_id();
    // Needs no lock, since mode 1 puts both nodes in the queue that the calling thread empties
    // itself during the run.
    std::vector<uint32_t> ran_on;
    job_batch_add(batch, job_batch_new_node(batch, [&] { ran_on.push_back(UTL_current_thread_id()); }, 1));
    job_batch_add(batch, job_batch_new_node(batch, [&] { ran_on.push_back(UTL_current_thread_id()); }, 1));
    {
        test_reaper reaper;
        job_batch_run(batch);
    }
    EXPECT_EQ(ran_on, (std::vector<uint32_t> { caller, caller }));
}

TEST_F(job_batch_suite, dependents_wait_for_their_predecessors_and_their_children_in_every_run)
{
    make_pool(1, 2);
    event_log log;
    // The returned lambda keeps only the pointer to the text, which is fine for the string
    // literals used here.
    auto record = [&log](const char* what) { return [&log, what] { log.add(what); }; };
    // compile -> (its children: stage a, stage b) ; link depends on compile ; publish depends on link.
    job_batch_node* compile = job_batch_new_node(batch, record("compile"), 2);
    job_batch_node* stage_a = job_batch_new_node(batch, record("stage a"), 3);
    job_batch_node* stage_b = job_batch_new_node(batch, record("stage b"), 1);
    job_batch_node* link = job_batch_new_node(batch, record("link"), 0);
    job_batch_node* publish = job_batch_new_node(batch, record("publish"), 2);
    job_batch_add(batch, compile);
    job_batch_add_child(compile, stage_a);
    job_batch_add_child(compile, stage_b);
    job_batch_add(batch, link);
    job_batch_add(batch, publish);
    job_batch_add_dependency(compile, link);
    job_batch_add_dependency(link, publish);

    // Repeating the run shows that the counts of awaited predecessors and children start afresh
    // each time; otherwise a later run would release a dependent too early or never.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        {
            test_reaper reaper;
            job_batch_run(batch);
        }
        const auto events = log.events();
        ASSERT_EQ(events.size(), 5u * static_cast<size_t>(run + 1));
        // The log grows by five entries a run, so the last five belong to this one: after the
        // third run, entries 10 to 14 of 15.
        const std::vector<std::string> this_run(events.end() - 5, events.end());
        auto at = [&](const char* what) { return std::find(this_run.begin(), this_run.end(), what) - this_run.begin(); };
        EXPECT_LT(at("compile"), at("link"));
        EXPECT_LT(at("stage a"), at("link")); // the parent finishes only with its children
        EXPECT_LT(at("stage b"), at("link"));
        EXPECT_LT(at("link"), at("publish"));
    }
}

TEST_F(job_batch_suite, a_removed_node_no_longer_runs)
{
    int kept = 0, removed = 0;
    job_batch_add(batch, job_batch_new_node(batch, [&] { ++kept; }, 0));
    job_batch_node* gone = job_batch_new_node(batch, [&] { ++removed; }, 1);
    job_batch_add(batch, gone);
    job_batch_remove(batch, gone);
    job_batch_run(batch);
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(removed, 0);
    job_batch_clear(batch);
    EXPECT_TRUE(batch->root.children.empty());
    job_batch_run(batch); // an empty batch returns at once
}

TEST_F(job_batch_suite, a_mode_out_of_range_is_a_programming_error)
{
    // Valid modes are 0 to 3, so 4 is the first one refused, already when the node is created.
    EXPECT_DEATH(job_batch_new_node(batch, [] { }, 4), "mode");
    job_batch_node* node = job_batch_new_node(batch, [] { }, 0);
    // Written straight into the node, past the check made at creation, so that the check made by
    // the run itself is reached.
    node->mode = 7;
    job_batch_add(batch, node);
    EXPECT_DEATH(job_batch_run(batch), "mode");
}
