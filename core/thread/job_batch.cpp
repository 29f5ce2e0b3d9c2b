/*
 * Drives a task graph with two atomic counters per node. Releases count pending down, and the node
 * starts when it reaches zero; outstanding rises as a node and its children start and falls in
 * finish, which carries completion up to the root. job_batch_run releases the root, then lends its
 * thread to queued tasks until the root's outstanding is back at zero. Links must be complete
 * before a run, because the child and dependent lists are read without a lock.
 */
#include "core/thread/job_batch.h"

#include "core/debug/alert.h"

#include <algorithm>
#include <thread>

namespace {

// The node has finished its own work: walk up while each level completes.
void finish(job_batch_node* node)
{
    while (node->parent || !node->dependents.empty()) {
        if (node->outstanding.fetch_sub(1) != 1)
            return; // children are still running
        // Dependents are released while this node still counts in its parent, so the parent cannot
        // complete in between.
        for (job_batch_node* dependent : node->dependents)
            job_batch_node_release(dependent);
        node = node->parent; // its outstanding counts this node
        if (!node)
            return;
    }
    node->outstanding.fetch_sub(1); // the root
}

}

void job_batch_node_init(job_batch_node* node)
{
    node->resume = &job_batch_node_resume;
    node->function = nullptr;
    node->mode = 0;
    node->batch = nullptr;
    node->parent = nullptr;
    node->children.clear();
    node->dependents.clear();
    node->in_degree = 0;
    node->outstanding.store(0);
    node->pending.store(1);
}

void job_batch_node_release(job_batch_node* node)
{
    if (node->pending.fetch_sub(1) != 1)
        return;
    switch (node->mode) {
    case 0:
        job_dispatch(node, job_system::run_inline);
        return;
    case 1:
        task_queue_push_back(node->batch->private_queue, node);
        return;
    case 2:
        job_dispatch(node, job_system::realtime_back);
        return;
    case 3:
        job_dispatch(node, job_system::realtime_front);
        return;
    default:
        // The node would never run and its batch never finish.
        assert_failed("node->mode >= 0 && node->mode <= 3", __FILE__, __LINE__);
    }
}

void job_batch_node_resume(resume_base* self)
{
    auto* node = static_cast<job_batch_node*>(self);
    // Every release for this run has arrived by now, so the counter can be re-armed before any
    // child or dependent runs.
    node->pending.store(node->in_degree + 1); // ready for the next run
    // The node counts itself first, so a child that finishes during the loop cannot complete it
    // early. With two inline children the count goes 1, 2, 1, 2, 1, and finish takes it to 0.
    node->outstanding.fetch_add(1);
    for (job_batch_node* child : node->children) {
        node->outstanding.fetch_add(1);
        job_batch_node_release(child);
    }
    if (node->function)
        node->function();
    finish(node);
}

job_batch* job_batch_create()
{
    auto* batch = new job_batch;
    job_batch_node_init(&batch->root);
    batch->root.batch = batch;
    batch->private_queue = task_queue_create();
    return batch;
}

void job_batch_clear(job_batch* batch)
{
    // Walks the owner list rather than the graph, so nodes that were created but never added are
    // freed too.
    for (job_batch_node* node : batch->nodes)
        delete node;
    batch->nodes.clear();
    batch->root.children.clear();
    batch->root.dependents.clear();
}

void job_batch_destroy(job_batch* batch)
{
    if (!batch)
        return;
    job_batch_clear(batch);
    task_queue_destroy(batch->private_queue);
    delete batch;
}

job_batch_node* job_batch_new_node(job_batch* batch, std::function<void()> function, int32_t mode)
{
    UTL_ASSERT(mode >= 0 && mode <= 3);
    auto* node = new job_batch_node;
    job_batch_node_init(node);
    node->batch = batch;
    node->function = std::move(function);
    node->mode = mode;
    batch->nodes.push_back(node);
    return node;
}

void job_batch_add(job_batch* batch, job_batch_node* node)
{
    node->parent = &batch->root;
    batch->root.children.push_back(node);
}

void job_batch_add_child(job_batch_node* parent, job_batch_node* child)
{
    child->parent = parent;
    parent->children.push_back(child);
}

void job_batch_add_dependency(job_batch_node* before, job_batch_node* after)
{
    // With two predecessors, in_degree is 2 and pending 3: two finishes plus the parent's start.
    before->dependents.push_back(after);
    after->in_degree += 1;
    // A node is armed for its first run at creation; it must wait for this predecessor in that run as well.
    after->pending.fetch_add(1);
}

void job_batch_remove(job_batch* batch, job_batch_node* node)
{
    auto& children = batch->root.children;
    children.erase(std::remove(children.begin(), children.end(), node), children.end());
    auto& nodes = batch->nodes;
    nodes.erase(std::remove(nodes.begin(), nodes.end(), node), nodes.end());
    delete node;
}

void job_batch_run(job_batch* batch)
{
    // The root has mode 0 and starts inside this call, so its outstanding count is raised before
    // the loop first reads it.
    job_batch_node_release(&batch->root);
    thread_pool* pool = get_thread_pool();
    while (batch->root.outstanding.load() != 0) {
        if (resume_base* task = task_queue_pop(batch->private_queue, 0)) {
            task->resume(task);
            continue;
        }
        // A parked pool may still hold surplus parking tasks, and running one here would block
        // this thread.
        if (pool && !pool->is_parked()) {
            if (resume_base* task = task_queue_pop(pool->realtime(), 0)) {
                task->resume(task);
                continue;
            }
        }
        std::this_thread::yield();
    }
}
