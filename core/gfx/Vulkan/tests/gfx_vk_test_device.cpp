#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"

#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_startup.h"
#include "core/gfx/gfx_queue.h"
#include "core/types/command_line_options.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/wait_for.h"

namespace {

struct test_device_state {
    bool started = false; // a start was tried
    bool ended = false;
    bool alive = false;
    gfx_vk_logical_device* device = nullptr; // owned by the start-up until gfx_vk_end_device
    gfx_startup_status status;
};

// Touched only by the test program's main thread.
test_device_state& state()
{
    static test_device_state s;
    return s;
}

// Ends the device after the last test, while everything the device's release touches still exists (an atexit
// handler would run after parts of the runtime have gone).
class test_device_environment : public ::testing::Environment {
public:
    void TearDown() override { gfx_vk_test_device_end(); }
};

[[maybe_unused]] ::testing::Environment* const s_environment
    = ::testing::AddGlobalTestEnvironment(new test_device_environment);

} // namespace

gfx_vk_logical_device* gfx_vk_test_device(gfx_vk_test_device_stage stage)
{
    test_device_state& s = state();
    if (s.ended)
        return nullptr;
    if (!s.started) {
        s.started = true;
        {
            // The probe would open a window on any display the environment names; the tests' device never
            // depends on one.
            scoped_env no_display;
            no_display.set("DISPLAY", nullptr);
            no_display.set("WAYLAND_DISPLAY", nullptr);
            s.status = gfx_vk_start_device();
        }
        s.device = gfx_vk_started_device();
        if (!s.device)
            ADD_FAILURE() << "The Vulkan device did not start (level " << s.status.level << "): " << s.status.message;
    }
    if (!s.device)
        return nullptr;
    if (stage == gfx_vk_test_device_stage::alive && !s.alive) {
        s.alive = true;
        s.device->come_to_life_once();
    }
    return s.device;
}

bool gfx_vk_test_device_options(std::string_view command_line)
{
    if (state().started)
        return false;
    get_command_line_options().parse_only(command_line);
    return true;
}

const gfx_startup_status& gfx_vk_test_device_status() { return state().status; }

void gfx_vk_test_device_end()
{
    test_device_state& s = state();
    if (s.ended)
        return;
    s.ended = true;
    if (!s.started)
        return;
    gfx_vk_end_device();
    s.device = nullptr;
    gfx_vk_destroy_instance();
}

bool gfx_vk_device_test::submitted_and_retired(gfx_vk_command_buffer& buffer) const
{
    (void)buffer.end();
    buffer.submit();
    gfx_queue* queue = buffer.queue();
    const uint64_t generation = buffer.generation();
    return wait_for([&] {
        m_device->retire_completed();
        return queue->committed_generation() >= generation;
    });
}

gfx_object_handle<gfx_vk_command_buffer> gfx_vk_device_test::begin_command_buffer(const char* name) const
{
    gfx_object_handle<gfx_command_buffer> made = m_device->create_command_buffer(gfx_work_graphics, name);
    auto buffer = gfx_object_handle<gfx_vk_command_buffer>::retain(static_cast<gfx_vk_command_buffer*>(made.get()));
    buffer->begin();
    return buffer;
}
