// What starting the installer and keeping its window up costs, beside the least any Vulkan program on the same
// device and display pays: a bare loop that clears a swapchain image and presents it.
//
// Both run as their own processes under a private X server, on the same device (lavapipe on the test machines),
// paced to the same 30 frames per second, in alternating rounds:
//   - time to first frame: from the process start to its end after the first frame was presented (the installer,
//     in private folders and without its web server, opens the menu of a machine without an installation and
//     runs a "--script" that quits after its first frame; the bare loop presents one frame and ends);
//   - CPU time per idle frame: the CPU time of a run of about 300 idle frames less that of the first-frame run,
//     divided by the frames between them (the installer logs how many frames it drew);
//   - resident memory at idle: the largest resident set the installer's process shows while it sits idle (sampled
//     from /proc from a second after its first frame until a second before its end), beside its peak;
//   - the same first-frame time of `vkcube --c 1` (the Vulkan sample cube, one frame), when it is installed, as the
//     anchor of what a small Vulkan program takes to show its first frame here.
// Printed: the median of each over the rounds, and the installer's figure as a ratio of the bare loop's and of
// vkcube's. With a second installer program (another build of it), that program's first frame is measured in the
// same rounds, alternating with this build's, so that two builds compare under the same load.
//
//   bench_startup [rounds] [--against PROGRAM]   (default 3 rounds)
//   bench_startup --bare-loop N    the baseline itself: N frames on $DISPLAY, then exit (the bench runs it)

#include "bench/bench_installer_env.h"
#include "bench/bench_process.h"
#include "core/files/paths.h"
#include "platform/display/vk_surface.h"
#include "platform/display/x11_connection.h"
#include "platform/display/x11_window.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/xvfb_display.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <volk.h>

namespace {

constexpr int idle_frames = 300;
constexpr double frame_seconds = 0.033;

// ---- The bare loop ----

// Sleeps the rest of a 33 ms frame, as the installer paces itself.
void pace(std::chrono::steady_clock::time_point frame_start)
{
    const auto spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - frame_start).count();
    if (spent < frame_seconds)
        std::this_thread::sleep_for(std::chrono::duration<double>(frame_seconds - spent));
}

#define BARE_CHECK(call)                                                                                               \
    do {                                                                                                               \
        const VkResult result_ = (call);                                                                               \
        if (result_ != VK_SUCCESS) {                                                                                   \
            std::fprintf(stderr, "%s failed: %d\n", #call, int(result_));                                              \
            return 1;                                                                                                  \
        }                                                                                                              \
    } while (0)

int bare_loop(int frames)
{
    if (!display_open(nullptr)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    BARE_CHECK(volkInitialize());
    const char* instance_extensions[] = { VK_KHR_SURFACE_EXTENSION_NAME, display_vk_surface_extension() };
    VkApplicationInfo app {};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo instance_info {};
    instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instance_info.pApplicationInfo = &app;
    instance_info.enabledExtensionCount = 2;
    instance_info.ppEnabledExtensionNames = instance_extensions;
    VkInstance instance = VK_NULL_HANDLE;
    BARE_CHECK(vkCreateInstance(&instance_info, nullptr, &instance));
    volkLoadInstance(instance);

    display_window_params params;
    params.width = 1280;
    params.height = 720;
    params.title = "bare loop";
    const uint64_t window = display_window_create(params);
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    BARE_CHECK(display_vk_create_surface(instance, display_window_handle_of(window), &surface));

    uint32_t count = 1;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    if (vkEnumeratePhysicalDevices(instance, &count, &physical) < 0 || count == 0) {
        std::fprintf(stderr, "no Vulkan device\n");
        return 1;
    }
    uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
    uint32_t family = 0;
    while (family < family_count
        && !(
            (families[family].queueFlags & VK_QUEUE_GRAPHICS_BIT) && display_vk_presentation_support(physical, family)))
        ++family;
    if (family == family_count) {
        std::fprintf(stderr, "no queue presents to the display\n");
        return 1;
    }
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info {};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    const char* device_extensions[] = { VK_KHR_SWAPCHAIN_EXTENSION_NAME };
    VkDeviceCreateInfo device_info {};
    device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.enabledExtensionCount = 1;
    device_info.ppEnabledExtensionNames = device_extensions;
    VkDevice device = VK_NULL_HANDLE;
    BARE_CHECK(vkCreateDevice(physical, &device_info, nullptr, &device));
    volkLoadDevice(device);
    VkQueue queue = VK_NULL_HANDLE;
    vkGetDeviceQueue(device, family, 0, &queue);

    VkSurfaceCapabilitiesKHR caps {};
    BARE_CHECK(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, surface, &caps));
    uint32_t format_count = 1;
    VkSurfaceFormatKHR format {};
    if (vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, &format_count, &format) < 0 || format_count == 0) {
        std::fprintf(stderr, "no surface format\n");
        return 1;
    }
    VkSwapchainCreateInfoKHR swap_info {};
    swap_info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    swap_info.surface = surface;
    swap_info.minImageCount = std::max(caps.minImageCount, 2u);
    if (caps.maxImageCount != 0)
        swap_info.minImageCount = std::min(swap_info.minImageCount, caps.maxImageCount);
    swap_info.imageFormat = format.format;
    swap_info.imageColorSpace = format.colorSpace;
    swap_info.imageExtent = caps.currentExtent.width != UINT32_MAX ? caps.currentExtent : VkExtent2D { 1280, 720 };
    swap_info.imageArrayLayers = 1;
    swap_info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    swap_info.preTransform = caps.currentTransform;
    swap_info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    swap_info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    swap_info.clipped = VK_TRUE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    BARE_CHECK(vkCreateSwapchainKHR(device, &swap_info, nullptr, &swapchain));
    uint32_t image_count = 0;
    vkGetSwapchainImagesKHR(device, swapchain, &image_count, nullptr);
    std::vector<VkImage> images(image_count);
    vkGetSwapchainImagesKHR(device, swapchain, &image_count, images.data());

    VkCommandPoolCreateInfo pool_info {};

    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = family;
    VkCommandPool pool = VK_NULL_HANDLE;
    BARE_CHECK(vkCreateCommandPool(device, &pool_info, nullptr, &pool));
    VkCommandBufferAllocateInfo allocate {};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    BARE_CHECK(vkAllocateCommandBuffers(device, &allocate, &commands));
    VkSemaphoreCreateInfo semaphore_info {};
    semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore acquired = VK_NULL_HANDLE;
    VkSemaphore rendered = VK_NULL_HANDLE;
    BARE_CHECK(vkCreateSemaphore(device, &semaphore_info, nullptr, &acquired));
    BARE_CHECK(vkCreateSemaphore(device, &semaphore_info, nullptr, &rendered));
    VkFenceCreateInfo fence_info {};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence done = VK_NULL_HANDLE;
    BARE_CHECK(vkCreateFence(device, &fence_info, nullptr, &done));

    for (int frame = 0; frame < frames; ++frame) {
        const auto frame_start = std::chrono::steady_clock::now();
        uint32_t index = 0;
        BARE_CHECK(vkAcquireNextImageKHR(device, swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE, &index));
        VkCommandBufferBeginInfo begin {};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        BARE_CHECK(vkBeginCommandBuffer(commands, &begin));
        VkImageMemoryBarrier barrier {};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = images[index];
        barrier.subresourceRange = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1 };
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
            0, nullptr, 1, &barrier);
        const VkClearColorValue black {};
        vkCmdClearColorImage(
            commands, images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &barrier.subresourceRange);
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = 0;
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0,
            nullptr, 0, nullptr, 1, &barrier);
        BARE_CHECK(vkEndCommandBuffer(commands));
        const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        VkSubmitInfo submit {};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &acquired;
        submit.pWaitDstStageMask = &wait_stage;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &commands;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &rendered;
        BARE_CHECK(vkQueueSubmit(queue, 1, &submit, done));
        VkPresentInfoKHR present {};
        present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        present.waitSemaphoreCount = 1;
        present.pWaitSemaphores = &rendered;
        present.swapchainCount = 1;
        present.pSwapchains = &swapchain;
        present.pImageIndices = &index;
        BARE_CHECK(vkQueuePresentKHR(queue, &present));
        BARE_CHECK(vkWaitForFences(device, 1, &done, VK_TRUE, UINT64_MAX));
        BARE_CHECK(vkResetFences(device, 1, &done));
        BARE_CHECK(vkResetCommandBuffer(commands, 0));
        pace(frame_start);
    }
    // The process ends here; the driver's objects go with it, as the installer's do.
    std::fflush(stdout);
    std::_Exit(0);
}

// ---- The measurements ----

struct timed_run {
    bench_usage usage;
    long frames = 0; // the installer's logged count, or the bare loop's
    long presented = 0; // of those, the frames the installer drew and presented (the others showed nothing new)
    double idle_rss_mib = 0; // the largest resident set sampled while idle (installer idle runs only)
};

// The resident set of the running process whose executable is program (MiB), 0 when there is none. Other
// worktrees may run their own copies: only this exact file counts.
double resident_mib_of(const std::string& program)
{
    std::error_code error;
    std::filesystem::directory_iterator proc("/proc", error);
    if (error)
        return 0;
    double mib = 0;
    for (const std::filesystem::directory_entry& entry : proc) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] < '0' || name[0] > '9')
            continue;
        std::error_code link_error;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path() / "exe", link_error);
        if (link_error || target.string() != program)
            continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                mib = std::max(mib, std::atof(line.c_str() + 6) / 1024.0);
    }
    return mib;
}

// Runs arguments measured while a second thread samples the program's resident set every 50 ms; returns the
// largest sample taken from idle_from seconds after the start until a second before the end.
timed_run run_sampling_rss(const std::vector<std::string>& arguments, const std::string& program, double idle_from)
{
    struct sample {
        double at;
        double mib;
    };
    std::vector<sample> samples;
    std::atomic<bool> finished { false };
    const auto start = std::chrono::steady_clock::now();
    std::thread sampler([&] {
        while (!finished.load()) {
            const double mib = resident_mib_of(program);
            if (mib > 0)
                samples.push_back(
                    { std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), mib });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    timed_run run { bench_run_measured(arguments) };
    finished.store(true);
    sampler.join();
    for (const sample& s : samples)
        if (s.at >= idle_from && s.at <= run.usage.seconds - 1.0)
            run.idle_rss_mib = std::max(run.idle_rss_mib, s.mib);
    return run;
}

// The count in the installer's "Frames drawn: N" log line; 0 when it is missing.
long frames_in_log(const std::string& log)
{
    const std::string mark = "Frames drawn: ";
    const size_t at = log.rfind(mark);
    return at == std::string::npos ? 0 : std::atol(log.c_str() + at + mark.size());
}

// The count in the same line's "(presented: N)"; 0 when it is missing.
long presented_in_log(const std::string& log)
{
    const std::string mark = "(presented: ";
    const size_t at = log.rfind(mark);
    return at == std::string::npos ? 0 : std::atol(log.c_str() + at + mark.size());
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--bare-loop")
        return bare_loop(std::max(1, std::atoi(argv[2])));
    std::string against; // another build of the installer, measured beside this one's
    const int rounds = bench_count_and_against(argc, argv, 3, against);

    xvfb_display xvfb;
    if (!xvfb.running()) {
        std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().c_str());
        return 1;
    }
    test_folder folder;
    bench_make_installer_folders(folder);
    const std::string header = "I\n1000 Version\nCLI_SCRIPT\n";
    folder.write("first.txt", header + "quit\n");
    // About 300 frames at 30 per second; the log tells how many there were.
    folder.write("idle.txt", header + "wait " + std::to_string(idle_frames * frame_seconds) + "\nquit\n");
    scoped_env env;
    bench_set_installer_env(env, xvfb.name(), folder.path());

    std::string self;
    get_special_folder(special_folder_program_file, self);
    const std::string installer = CORVIDA_INSTALLER_PROGRAM;
    const auto installer_run = [&](const std::string& script, double idle_from, const std::string& program) {
        // The loopback web server stays off (its port is fixed); the private data folder makes the first frame the
        // menu of a machine without an installation.
        const std::vector<std::string> arguments
            = { program, "--telnet_port=0", "--no_web_server", "--script=" + (folder / script) };
        timed_run run = idle_from > 0 ? run_sampling_rss(arguments, program, idle_from)
                                      : timed_run { bench_run_measured(arguments) };
        const std::string log = folder.read("home/Desktop/Corvida Installer Log.txt");
        run.frames = frames_in_log(log);
        run.presented = presented_in_log(log);
        return run;
    };
    const bool have_vkcube = access("/usr/bin/vkcube", X_OK) == 0;
    const auto bare_run = [&](int frames) {
        timed_run run { bench_run_measured({ self, "--bare-loop", std::to_string(frames) }) };
        run.frames = frames;
        return run;
    };

    std::vector<double> first_frame[2], idle_cpu[2]; // [0] installer, [1] bare loop
    std::vector<double> vkcube_first, vkcube_cpu, vkcube_rss, first_cpu[2], first_rss[2], idle_rss, idle_peak;
    std::vector<double> idle_presented, idle_frames_seen;
    std::vector<double> against_first, against_cpu;
    // The driver's shader cache lives in the private home: one unmeasured run of each build fills it first (the
    // very first start compiles every shader, a second or more on lavapipe), and two builds take turns at going
    // first.
    (void)installer_run("first.txt", 0, installer);
    if (!against.empty())
        (void)installer_run("first.txt", 0, against);
    const auto against_run = [&] {
        const timed_run other = installer_run("first.txt", 0, against);
        against_first.push_back(other.usage.seconds);
        against_cpu.push_back(other.usage.cpu_seconds);
        if (other.usage.exit_code != 0)
            std::fprintf(stderr, "%s failed:\n%s\n", against.c_str(), other.usage.output.c_str());
        return other.usage.exit_code == 0;
    };
    for (int round = 0; round < rounds; ++round) {
        if (!against.empty() && round % 2 == 0 && !against_run())
            return 1;
        const timed_run first_installer = installer_run("first.txt", 0, installer);
        if (!against.empty() && round % 2 == 1 && !against_run())
            return 1;
        const timed_run runs[2][2]
            = { { first_installer, installer_run("idle.txt", first_installer.usage.seconds + 1.0, installer) },
                  { bare_run(1), bare_run(idle_frames + 1) } };
        if (have_vkcube) {
            const bench_usage cube = bench_run_measured({ "/usr/bin/vkcube", "--c", "1", "--suppress_popups" });
            if (cube.exit_code != 0) {
                std::fprintf(stderr, "vkcube failed:\n%s\n", cube.output.c_str());
                return 1;
            }
            vkcube_first.push_back(cube.seconds);
            vkcube_cpu.push_back(cube.cpu_seconds);
            vkcube_rss.push_back(cube.peak_rss_mib);
        }
        idle_rss.push_back(runs[0][1].idle_rss_mib);
        idle_presented.push_back(double(runs[0][1].presented));
        idle_frames_seen.push_back(double(runs[0][1].frames));
        idle_peak.push_back(runs[0][1].usage.peak_rss_mib);
        for (int who = 0; who < 2; ++who) {
            const timed_run& first = runs[who][0];
            const timed_run& idle = runs[who][1];
            if (first.usage.exit_code != 0 || idle.usage.exit_code != 0 || idle.frames <= first.frames) {
                std::fprintf(stderr, "%s run failed:\n%s\n%s\n", who == 0 ? "installer" : "bare loop",
                    first.usage.output.c_str(), idle.usage.output.c_str());
                return 1;
            }
            first_frame[who].push_back(first.usage.seconds);
            first_cpu[who].push_back(first.usage.cpu_seconds);
            first_rss[who].push_back(first.usage.peak_rss_mib);
            idle_cpu[who].push_back(
                (idle.usage.cpu_seconds - first.usage.cpu_seconds) / double(idle.frames - first.frames));
        }
    }

    const double ttff[2] = { median(first_frame[0]), median(first_frame[1]) };
    const double cpu[2] = { median(idle_cpu[0]), median(idle_cpu[1]) };
    std::printf("rounds: %d, on %s, %s\n", rounds, xvfb.name().c_str(), bench_load_note().c_str());
    std::printf("time to first frame (start to exit after it): installer %.3f s, bare loop %.3f s, ratio %.2f\n",
        ttff[0], ttff[1], ttff[0] / ttff[1]);
    std::printf(
        "  CPU to first frame: installer %.2f s, bare loop %.2f s; peak RSS installer %.0f MiB, bare loop %.0f MiB\n",
        median(first_cpu[0]), median(first_cpu[1]), median(first_rss[0]), median(first_rss[1]));
    if (have_vkcube) {
        const double cube = median(vkcube_first);
        std::printf("time to first frame beside vkcube --c 1: installer %.3f s, vkcube %.3f s, ratio %.2f (CPU %.2f s, "
                    "peak RSS %.0f MiB)\n",
            ttff[0], cube, cube > 0 ? ttff[0] / cube : 0.0, median(vkcube_cpu), median(vkcube_rss));
    } else {
        std::printf("time to first frame beside vkcube: not measured (/usr/bin/vkcube is not installed)\n");
    }
    if (!against.empty())
        std::printf("time to first frame beside %s: this build %.3f s (CPU %.2f s), that one %.3f s (CPU %.2f s), "
                    "ratio %.2f\n",
            against.c_str(), ttff[0], median(first_cpu[0]), median(against_first), median(against_cpu),
            median(against_first) > 0 ? ttff[0] / median(against_first) : 0.0);
    std::printf("CPU time per idle frame: installer %.3f ms, bare loop %.3f ms, ratio %.2f\n", cpu[0] * 1000.0,
        cpu[1] * 1000.0, cpu[1] > 0 ? cpu[0] / cpu[1] : 0.0);
    std::printf("  frames of the installer's idle run drawn and presented: %.0f of %.0f (the others would have shown "
                "nothing new)\n",
        median(idle_presented), median(idle_frames_seen));
    std::printf("resident memory at idle: installer %.0f MiB (peak of the idle run %.0f MiB)\n", median(idle_rss),
        median(idle_peak));
    return 0;
}
