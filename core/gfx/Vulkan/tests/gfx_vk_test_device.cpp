#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"

#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_crash.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_startup.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_texture.h"
#include "core/gfx/gfx_transfer.h"
#include "core/thread/runloop.h"
#include "core/types/UTL_services.h"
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

// What a program's wiring installs for its device: a lost device reported with what its queues were doing, the
// command buffers' checkpoints and their per-frame query read-back. Once a process, as the program does.
void install_diagnostics()
{
    UTL_services<gfx_vk_check_services>::install(gfx_vk_diagnostic_check_services());
    UTL_services<gfx_vk_command_buffer_services>::install(gfx_vk_diagnostic_command_buffer_services());
}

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
        else
            install_diagnostics();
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

void gfx_vk_pool_device_test::SetUp()
{
    gfx_vk_device_test::SetUp();
    if (!m_device)
        return;
    runloop_create();
    m_pool = std::make_unique<thread_pool>(0, 0, 1);
    set_thread_pool(m_pool.get());
}

void gfx_vk_pool_device_test::TearDown()
{
    if (!m_device)
        return;
    // Released handles wait for the queues, then for a trip through the runloop and the pool.
    for (int quiet = 0; quiet < 3;) {
        m_device->wait_idle();
        m_device->retire_completed();
        bool worked = runloop_run_tasks(1000, 0) != 0;
        while (pool_run_one(m_pool.get()) != 0)
            worked = true;
        // The releases above may have started a defragmentation (the device is shared by every test of the
        // program, and so is its count of deletions); its passes wait for frames, so frames end until it is done,
        // or its coroutine would be left waiting when the runloop goes.
        if (m_device->memory_controller() && m_device->memory_controller()->is_defragmenting()) {
            m_device->end_frame();
            worked = true;
        }
        quiet = worked ? 0 : quiet + 1;
    }
    if (m_saved_caps)
        m_device->caps() = *m_saved_caps;
    set_thread_pool(nullptr);
    m_pool.reset();
    runloop_destroy();
}

void gfx_vk_pool_device_test::route_no_views()
{
    if (!m_saved_caps)
        m_saved_caps = std::make_unique<gfx_device_caps>(m_device->caps());
    m_device->caps().viewport_arrays = false;
    m_device->caps().layer_arrays = false;
}

gfx_vk_pool_device_test::rgba8_target gfx_vk_pool_device_test::make_rgba8_target(uint32_t size, const char* name) const
{
    gfx_render_pass_desc pass_desc;
    pass_desc.color[0] = { gfx_render_surface_format::rgba8, gfx_load_clear, gfx_store_store, false, false };
    rgba8_target target;
    target.pass = m_device->create_render_pass(pass_desc, name);
    gfx_framebuffer_desc fb_desc;
    fb_desc.color[0].texture.format = gfx_render_surface_format::rgba8;
    fb_desc.color[0].texture.width = size;
    fb_desc.color[0].texture.height = size;
    fb_desc.color[0].texture.usage = gfx_texture_usage_sampled;
    target.framebuffer = m_device->create_framebuffer(fb_desc, nullptr, name);
    return target;
}

gfx_object_handle<gfx_transfer_buffer> gfx_vk_pool_device_test::read_back(
    gfx_command_buffer* buffer, gfx_bindable_image* image, uint32_t width, uint32_t height, uint32_t texel_bytes)
{
    gfx_transfer_coordinator* coordinator = m_device->get_transfer_coordinator();
    gfx_object_handle<gfx_transfer_buffer> pixels = coordinator->create_transfer_buffer(
        0, gfx_transfer_download, uint64_t(width) * height * texel_bytes, "test read-back");
    gfx_buffer_image_region region;
    region.width = width;
    region.height = height;
    coordinator->encode(buffer, [&](gfx_transfer_encoder& encoder) {
        encoder.copy_image_to_buffer(image, pixels->get_memory_ref(), std::span(&region, 1));
    });
    return pixels;
}

void gfx_vk_pool_device_test::submit_and_wait(gfx_command_buffer* buffer)
{
    (void)buffer->end();
    buffer->submit();
    gfx_vk_wait_for_gpu(
        m_device, "test", [buffer] { return buffer->get_state() >= gfx_run_completed; }, __FILE__, __LINE__);
}
