#pragma once
// job_batch: a small task graph run to completion by the calling thread. The graphics device layer builds its
// shader pipelines with it.
//
// Every node added to a batch is a child of the batch's root; a node starts its children when it starts, and
// counts as finished only when its own work and all its children have finished. A node may also have dependents,
// which start only after it has finished (in_degree: how many predecessors a node waits for in each run).
// Where a ready node runs is its mode: 0 inline on the thread that released it, 1 on the batch's private queue
// (run by the thread in job_batch_run), 2 and 3 on the pool's realtime queue at the back or the front. A mode
// outside 0..3 is a fatal assertion.
//
// The batch owns its nodes. Building and job_batch_run are for one thread at a time; during a run the counters
// are atomic and nodes may finish on pool workers. A batch can be run again: nodes re-arm when they start.

#include "core/thread/job_system.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

struct job_batch;

struct job_batch_node : resume_base {
    std::function<void()> function; // may be empty
    int32_t mode = 0;
    job_batch* batch = nullptr;
    job_batch_node* parent = nullptr; // the root for every node added to a batch
    std::vector<job_batch_node*> children; // started when this node starts
    std::vector<job_batch_node*> dependents; // start only after this node has finished
    int32_t in_degree = 0;
    std::atomic<int32_t> outstanding { 0 }; // own work + started children not yet finished
    std::atomic<int32_t> pending { 1 }; // releases still needed before the node may start
};

struct job_batch {
    std::vector<job_batch_node*> nodes; // owned
    job_batch_node root;
    task_queue* private_queue = nullptr; // owned
};

job_batch* job_batch_create();
void job_batch_destroy(job_batch* batch);
// Destroys every node and empties the root's children and dependents.
void job_batch_clear(job_batch* batch);

// A new node owned by the batch, not yet part of the graph (job_batch_add or job_batch_add_child places it).
job_batch_node* job_batch_new_node(job_batch* batch, std::function<void()> function, int32_t mode);
// Makes the node a child of the root.
void job_batch_add(job_batch* batch, job_batch_node* node);
// Makes child a child of parent (both of the same batch).
void job_batch_add_child(job_batch_node* parent, job_batch_node* child);
// `after` starts only once `before` has finished, in every run. Between runs only.
void job_batch_add_dependency(job_batch_node* before, job_batch_node* after);
// Takes the node out of the root's children and the batch, and destroys it.
void job_batch_remove(job_batch* batch, job_batch_node* node);

// Runs the graph on the calling thread and returns when every node has finished. The calling thread runs the
// private queue and, while that is empty, helps with the pool's realtime queue.
void job_batch_run(job_batch* batch);

// The node operations: initialise in place; one predecessor (or the parent's start) released it; the node starts.
void job_batch_node_init(job_batch_node* node);
void job_batch_node_release(job_batch_node* node);
void job_batch_node_resume(resume_base* self);
