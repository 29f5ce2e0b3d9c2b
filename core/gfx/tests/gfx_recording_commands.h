#pragma once
// The recording back end's command buffers and GPU objects: a command buffer that decodes every record of the
// command table the way a back end must (state changes only on a new value, quads and fans drawn through the
// shared index buffers, instance counts multiplied by the views, early-closed passes) and keeps what it decoded
// for the test to read; a GPU that finishes buffers when the test says so; and CPU versions of queries, events
// and timeline semaphores.
//
// Threads: a command buffer is recorded on one thread; finish_on_gpu may run on another, as the back end's
// completion does.

#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_query.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/tests/gfx_recording_device.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// One record as encode_command received it.
struct gfx_recorded_command {
    int number = -1;
    std::vector<uint8_t> bytes;

    template <class Record> Record as() const
    {
        Record record {};
        std::memcpy(&record, bytes.data(), std::min(sizeof record, bytes.size()));
        return record;
    }
};

// A draw as the GPU would run it, after the back end's rewriting.
struct gfx_recorded_draw {
    int number = 0; // 37 or 38
    uint32_t primitive = 0;
    uint32_t first = 0; // first vertex or first index
    uint32_t count = 0; // vertices or indices
    uint32_t vertex_offset = 0;
    uint32_t instance_count = 0;
    uint32_t index_buffer_indices = 0; // the shared index buffer's size in indices for quads and fans, else 0
};

class gfx_recording_command_buffer final : public gfx_command_buffer {
public:
    gfx_recording_command_buffer(gfx_queue* queue, gfx_logical_device* device, std::string_view name);

    // Sets the run state to executing and completes the submission.
    void submit() override;
    // The GPU has finished: completes the buffer, then marks it completed so its queue may retire it.
    void finish_on_gpu();

    void invalidate_state() override { ++m_invalidations; }
    std::unique_ptr<gfx_command_buffer_state> capture_state() override;
    void acquire_ownership(gfx_queue*) override { }
    void release_ownership(gfx_queue*) override { }
    void add_wait(gfx_timeline_semaphore* semaphore, uint64_t value) override;
    uint64_t add_signal(gfx_timeline_semaphore* semaphore) override;
    void set_event(gfx_event* event) override;
    void reset_event(gfx_event* event) override;
    void clear_image(gfx_bindable_image*, const float*) override { }
    void push_debug_label(std::string_view label) override
    {
        m_labels.emplace_back(label);
        m_label_log.push_back("push " + m_labels.back());
    }
    void pop_debug_label() override;
    void encode_command(const void* record, size_t size) override;

    // The records received, and the numbers the decoder ignored.
    std::vector<gfx_recorded_command> m_commands;
    std::vector<int> m_ignored;
    std::vector<gfx_recorded_draw> m_draws;
    std::vector<std::string> m_labels; // open debug labels
    std::vector<std::string> m_label_log; // "push <label>" and "pop <label>" in order
    std::vector<std::pair<gfx_timeline_semaphore*, uint64_t>> m_waits;
    std::vector<std::pair<gfx_timeline_semaphore*, uint64_t>> m_signals;
    int m_invalidations = 0;
    int m_pipeline_reselections = 0; // changed pipeline fields since the buffer began
};

// A timestamp or occlusion query whose results the test writes.
class gfx_recording_query final : public gfx_query {
public:
    using gfx_query::gfx_query;

    void write_timestamp(gfx_command_buffer*, uint32_t index, uint32_t) override { mark_written(index); }
    void begin_query(gfx_command_buffer*, uint32_t index) override { mark_written(index); }
    void end_query(gfx_command_buffer*, uint32_t) override { }
};

class gfx_recording_event final : public gfx_event {
public:
    using gfx_event::gfx_event;

    void set() override { m_set.store(true); }
    void reset() override { m_set.store(false); }
    bool is_set() const override
    {
        m_polls.fetch_add(1);
        return m_set.load();
    }

    std::atomic<bool> m_set { false };
    mutable std::atomic<int> m_polls { 0 };
};

class gfx_recording_timeline_semaphore final : public gfx_timeline_semaphore {
public:
    using gfx_timeline_semaphore::gfx_timeline_semaphore;

    void set_value(uint64_t value) override
    {
        gfx_timeline_semaphore::set_value(value);
        m_value.store(value);
    }
    bool wait(uint64_t value, uint64_t) override { return m_value.load() >= value; }
    uint64_t get_value() const override { return m_value.load(); }

    std::atomic<uint64_t> m_value { 0 };
    std::atomic<uint64_t> m_next_signal { 0 };
};

// Makes a buffer's pass framebuffer answer a fixed area.
class gfx_recording_framebuffer final : public gfx_framebuffer {
public:
    gfx_recording_framebuffer(gfx_logical_device* device, std::string_view name, uint32_t width, uint32_t height)
        : gfx_framebuffer(device, name)
        , m_area { 0, 0, width, height }
    {
    }
    gfx_rect2d get_render_area() const override { return m_area; }

    gfx_rect2d m_area;
};

class gfx_recording_render_pass final : public gfx_render_pass {
public:
    using gfx_render_pass::gfx_render_pass;
};

// The recording device with the pieces the command buffers need: command buffers of the recording kind on its
// queues with the per-thread stack, CPU queries, events and timeline semaphores, and a count of global-uniform
// notifications.
class gfx_recording_command_device final : public gfx_recording_device {
public:
    explicit gfx_recording_command_device(const setup& options = {}, gfx_physical_device* physical_device = nullptr);
    ~gfx_recording_command_device() override;

    gfx_object_handle<gfx_command_buffer> create_command_buffer(uint32_t kind, std::string_view name) override;
    void push_command_buffer(gfx_command_buffer* buffer) override { gfx_command_buffer_stack::push(this, buffer); }
    void pop_command_buffer() override { gfx_command_buffer_stack::pop(this); }
    gfx_command_buffer* get_current_command_buffer() override { return gfx_command_buffer_stack::top(this); }
    gfx_object_handle<gfx_query> create_query(uint32_t kind, uint32_t count, std::string_view name) override;
    gfx_object_handle<gfx_event> create_event(std::string_view name) override;
    gfx_object_handle<gfx_timeline_semaphore> create_timeline_semaphore(std::string_view name) override;
    void on_global_uniform_changed(
        uint32_t component_count, uint32_t index, float x, float y, float z, float w) override;

    // Brings the device to life as start-up does and makes it current on the calling thread.
    void start();

    std::atomic<int> m_global_uniform_notifications { 0 };
};
