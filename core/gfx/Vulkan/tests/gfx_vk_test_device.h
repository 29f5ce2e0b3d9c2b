#pragma once
// gfx_vk_test_device: the real Vulkan device of a test program (lavapipe on the test machines), shared by every
// GPU test of the program.
//
// The first call starts it the way the program does (gfx_vk_start_device: runtime, instance, device check, logical
// device made current on the calling thread) with no display in sight, so the device check and the queues never
// depend on an X server the machine happens to have; a test that wants a window starts its own server afterwards.
// By default the device is also brought to life (come_to_life_once: the root queue's services, the transfer
// coordinator and the rest), once. After the last test the device is waited idle and destroyed, then the
// instance, so that LeakSanitizer sees only what the driver itself keeps.
//
// Threads: call it from the test's main thread (the device becomes current there). A test that records on
// another thread attaches that thread to the device itself (attach_thread / detach_thread).

#include "core/gfx/gfx_device_capabilities.h"
#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_startup_status.h"
#include "core/thread/job_system.h"

#include <gtest/gtest.h>
#include <memory>
#include <string_view>

class gfx_bindable_image;
class gfx_command_buffer;
class gfx_transfer_buffer;
class gfx_vk_command_buffer;
class gfx_vk_logical_device;

enum class gfx_vk_test_device_stage {
    started, // made and current, not yet brought to life
    alive, // brought to life as well
};

// The program's device at least at the given stage; started on the first call. When the start refuses to run or
// makes no device, the calling test fails with the start-up's message and the answer is null (every later call
// answers null at once).
gfx_vk_logical_device* gfx_vk_test_device(gfx_vk_test_device_stage stage = gfx_vk_test_device_stage::alive);

// Command-line options for the start (for instance "--gfx_want_sparse_memory"), parsed into the program's option
// map as the shell would. Only before the first gfx_vk_test_device call: answers false, changing nothing, once the
// device has been started. The options stay for the rest of the program, as they would in a run.
bool gfx_vk_test_device_options(std::string_view command_line);

// The verdict of the start (level 0 before the first call).
const gfx_startup_status& gfx_vk_test_device_status();

// Waits for idle and destroys the device, then the instance. Runs by itself after the last test; a test program
// may call it earlier, after which gfx_vk_test_device answers null.
void gfx_vk_test_device_end();

// A test of the live device: fails in SetUp when there is none.
class gfx_vk_device_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_device = gfx_vk_test_device();
        ASSERT_NE(m_device, nullptr) << "no Vulkan test device";
    }

    // Ends and submits a recorded command buffer, then retires completed work until its queue has committed the
    // buffer's generation; false when that did not happen within wait_for's limit.
    [[nodiscard]] bool submitted_and_retired(gfx_vk_command_buffer& buffer) const;

    // A graphics command buffer of the device, begun.
    gfx_object_handle<gfx_vk_command_buffer> begin_command_buffer(const char* name) const;

    gfx_vk_logical_device* m_device = nullptr;
};

// A test of the live device that draws: a runloop and a thread pool without workers, so pool work (pipeline builds,
// deferred destruction) runs on the test's own thread when the test drains it, in the queue's order. TearDown runs
// the queues, the runloop and the pool until nothing is left, so every deferred destruction has happened before the
// pool goes.
class gfx_vk_pool_device_test : public gfx_vk_device_test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The device stops routing views until the test ends (command buffers read this when they are made): for
    // modules without view-routing instances, such as the sample module.
    void route_no_views();

    // An rgba8 colour pass (cleared, stored) and a framebuffer of size x size for it, sampled.
    struct rgba8_target {
        gfx_object_handle<gfx_render_pass> pass;
        gfx_object_handle<gfx_framebuffer> framebuffer;
    };
    rgba8_target make_rgba8_target(uint32_t size, const char* name) const;

    // Copies the image into a new read-back buffer within the command buffer.
    gfx_object_handle<gfx_transfer_buffer> read_back(
        gfx_command_buffer* buffer, gfx_bindable_image* image, uint32_t width, uint32_t height, uint32_t texel_bytes);
    // Ends and submits the command buffer and waits until the device has run it.
    void submit_and_wait(gfx_command_buffer* buffer);

    std::unique_ptr<thread_pool> m_pool;

private:
    std::unique_ptr<gfx_device_caps> m_saved_caps;
};
